#include "status.h"

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "args.h"
#include "call_gate.h"
#include "engine.h"
#include "global_state.h"
#include "pyref.h"
#include "to_thread.h"

namespace vesk::py {
namespace {

constexpr std::array<const char*, 7> STATE_NAMES = {"scheduled", "running", "retrying", "dead",
                                                    "orphaned",  "paused",  "cancelled"};

constexpr Param NAME_PARAM[] = {{"name", true}};

// list() looks for functions waiting for the interpreter lock every so many rows (about 0.1 ms of
// work), and lets them go first for at most MAX_YIELD before it goes on.
constexpr std::size_t ROWS_BETWEEN_YIELDS = 256;
constexpr std::chrono::microseconds MAX_YIELD{2000};

// A str of UTF-8 text. Ids and times are nearly always ASCII, which is copied as it is instead of
// going through the decoder (list() makes two of these per timer).
PyObject* text_to_str(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii &= static_cast<unsigned char>(c) < 0x80;
  if (!ascii) return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
  if (str != nullptr) std::memcpy(PyUnicode_1BYTE_DATA(str), text.data(), text.size());
  return str;
}

// The status dicts' time text: the log's text with "+00:00" in place of its "Z". `text` is a
// buffer reused across rows, since list() writes up to two of these per timer.
PyObject* time_text(UtcTime t, std::string& text) {
  text.clear();
  append_time(text, t);
  text.pop_back();  // the "Z"
  text += "+00:00";
  return text_to_str(text);
}

PyObject* optional_text(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return text_to_str(*s);
}

PyObject* optional_time(const std::optional<UtcTime>& t, std::string& buffer) {
  if (!t) Py_RETURN_NONE;
  return time_text(*t, buffer);
}

// Sets dict[key] = value, taking over `value` (which may be null after a failed build).
bool set_item(PyObject* dict, PyObject* key, PyObject* value) {
  if (value == nullptr) return false;
  const int rc = PyDict_SetItem(dict, key, value);
  Py_DECREF(value);
  return rc == 0;
}

// The eight keys and the seven state names as interned strings, made once: list() at many timers
// spends its time building dicts, and shared strings cost nothing per row.
struct Names {
  PyObject* keys[8];
  PyObject* states[STATE_NAMES.size()];
};

const char* const KEY_TEXTS[8] = {"id", "state", "fn_name", "last_run_at", "last_duration_ms", "last_status",
                                  "next_run_at", "retries_last_7d"};

const Names* names() {
  // Built under the interpreter lock on first use and kept for the life of the process.
  static Names* made = nullptr;
  if (made != nullptr) return made;
  Names n{};
  PyObject** slots[8 + STATE_NAMES.size()];
  const char* texts[8 + STATE_NAMES.size()];
  for (std::size_t i = 0; i < 8; ++i) {
    slots[i] = &n.keys[i];
    texts[i] = KEY_TEXTS[i];
  }
  for (std::size_t i = 0; i < STATE_NAMES.size(); ++i) {
    slots[8 + i] = &n.states[i];
    texts[8 + i] = STATE_NAMES[i];
  }
  for (std::size_t i = 0; i < std::size(slots); ++i) {
    *slots[i] = PyUnicode_InternFromString(texts[i]);
    if (*slots[i] == nullptr) {
      for (std::size_t j = 0; j < i; ++j) Py_DECREF(*slots[j]);
      return nullptr;
    }
  }
  made = new Names(n);
  return made;
}

// Turns rows into status dicts. Consecutive rows often share a function name; the str made for
// one is reused for the next.
class RowConverter {
 public:
  explicit RowConverter(const Names* names) : names_(names) {}

  PyObject* convert(const TimerStatus& row) {
    PyRef dict = PyRef::steal(_PyDict_NewPresized(8));
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    PyObject* const* k = names_->keys;
    const auto state = static_cast<std::size_t>(row.state);
    PyObject* state_name = state < STATE_NAMES.size() ? Py_NewRef(names_->states[state])
                                                      : PyUnicode_FromString("unknown");
    const bool ok =
        set_item(d, k[0], text_to_str(row.id)) &&
        set_item(d, k[1], state_name) && set_item(d, k[2], fn_name(row.fn_name)) &&
        set_item(d, k[3], optional_time(row.last_run_at, buffer_)) &&
        set_item(d, k[4],
                 row.last_duration_ms ? PyLong_FromUnsignedLongLong(*row.last_duration_ms) : Py_NewRef(Py_None)) &&
        set_item(d, k[5], optional_text(row.last_status)) && set_item(d, k[6], optional_time(row.next_run_at, buffer_)) &&
        set_item(d, k[7], PyLong_FromUnsignedLong(row.retries_last_7d));
    if (!ok) return nullptr;
    return dict.release();
  }

 private:
  PyObject* fn_name(const std::optional<std::string>& name) {
    if (!name) Py_RETURN_NONE;
    if (!last_fn_name_ || *name != last_fn_text_) {
      last_fn_name_ = PyRef::steal(optional_text(name));
      if (!last_fn_name_) return nullptr;
      last_fn_text_ = *name;
    }
    return Py_NewRef(last_fn_name_.get());
  }

  const Names* names_;
  std::string buffer_;  // time texts are formatted here
  std::string last_fn_text_;
  PyRef last_fn_name_;
};

}  // namespace

PyObject* status_to_dict(const TimerStatus& row) {
  const Names* n = names();
  if (n == nullptr) return nullptr;
  return RowConverter(n).convert(row);
}

PyObject* engine_error_to_pyerr(EngineError error) {
  PyObject* type = (error.kind == ErrorKind::InvalidCron || error.kind == ErrorKind::InvalidTimezone)
                       ? PyExc_ValueError
                       : PyExc_RuntimeError;
  std::string text = error.message();
  if (error.kind == ErrorKind::DataDirLocked) {
    // The lock file sits in the data directory; the suffix names "vesk.sock" beside it.
    const std::string& lock_path = error.detail;
    const auto slash = lock_path.find_last_of('/');
    if (slash != std::string::npos) {
      text += "; another writer may be active; socket: ";
      text.append(lock_path, 0, slash + 1);
      text += "vesk.sock";
    } else if (!lock_path.empty()) {
      // A bare "vesk.lock" lies in the current directory, whose "vesk.sock" is named the same way.
      text += "; another writer may be active; socket: vesk.sock";
    }
  }
  PyErr_SetString(type, text.c_str());
  return nullptr;
}

PyObject* status(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[1];
  if (!parse_fastcall({"status", NAME_PARAM}, args, nargs, kwnames, argv)) return nullptr;
  auto name = arg_to_string("name", argv[0]);
  if (!name) return nullptr;
  auto state = GlobalStateLock::acquire();
  if (!state) return nullptr;
  if (!(*state)->runtime) Py_RETURN_NONE;
  std::optional<TimerStatus> row = (*state)->runtime->engine->status(*name);
  // The row is a copy: the dict is built without the mutex, whose holder would have to defer
  // every temporary it releases.
  state->unlock();
  if (!row) Py_RETURN_NONE;
  return status_to_dict(*row);
}

PyObject* astatus(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[1];
  if (!parse_fastcall({"astatus", NAME_PARAM}, args, nargs, kwnames, argv)) return nullptr;
  auto name = arg_to_string("name", argv[0]);
  if (!name) return nullptr;
  PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(name->data(), static_cast<Py_ssize_t>(name->size())));
  if (!text) return nullptr;
  return to_thread("status", text.get());
}

PyObject* list(PyObject*, PyObject*) {
  auto state = GlobalStateLock::acquire();
  if (!state) return nullptr;
  if (!(*state)->runtime) return PyList_New(0);
  // The copy touches no Python object, and the lock order (GLOBAL_STATE, the interpreter lock, the
  // engine mutex) lets the engine mutex be taken without the interpreter lock: functions keep
  // starting and Python threads keep running while the engine copies its rows.
  Engine& engine = *(*state)->runtime->engine;
  const std::vector<TimerStatus> rows = without_gil([&] { return engine.list(); });
  state->unlock();  // as in status()
  const Names* n = names();
  if (n == nullptr) return nullptr;
  RowConverter converter(n);
  PyRef result = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  if (!result) return nullptr;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i % ROWS_BETWEEN_YIELDS == 0 && i != 0 && python_calls_waiting()) {
      // Building many dicts holds the interpreter lock longer than a function due now should wait
      // for it, and C code never reaches the interpreter's own hand-over points: let the waiting
      // calls take the lock first.
      GilRelease released;
      wait_for_python_calls(MAX_YIELD);
    }
    PyObject* dict = converter.convert(rows[i]);
    if (dict == nullptr) return nullptr;  // the list releases the dicts made so far
    PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), dict);
  }
  return result.release();
}

PyObject* alist(PyObject*, PyObject*) { return to_thread("list", nullptr); }

}  // namespace vesk::py
