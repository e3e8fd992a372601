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
#include "utc_time.h"

namespace vesk::py {
namespace {

constexpr std::array<const char*, 7> STATE_NAMES = {"scheduled", "running", "retrying", "dead",
                                                    "orphaned",  "paused",  "cancelled"};

constexpr Param NAME_PARAM[] = {{"name", true}};

// list() looks for functions waiting for the interpreter lock every so many rows (about 0.1 ms of
// work), and lets them go first for at most MAX_YIELD before it goes on.
constexpr std::size_t ROWS_BETWEEN_YIELDS = 256;
constexpr std::chrono::microseconds MAX_YIELD{2000};

// A str of UTF-8 text. Ids are nearly always ASCII, which is copied as it is instead of going
// through the decoder (list() makes one of these per timer).
PyObject* text_to_str(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii &= static_cast<unsigned char>(c) < 0x80;
  if (!ascii) return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
  if (str != nullptr) std::memcpy(PyUnicode_1BYTE_DATA(str), text.data(), text.size());
  return str;
}

// The status dicts' time text: the log's text with "+00:00" in place of its "Z". The text is
// always ASCII, so it is formatted straight into the new str.
PyObject* time_text(UtcTime t) {
  constexpr std::string_view OFFSET = "+00:00";
  char text[MAX_TIME_TEXT];
  const std::size_t length = format_time_into(text, t) - 1;  // without the "Z"
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(length + OFFSET.size()), 127);
  if (str == nullptr) return nullptr;
  Py_UCS1* data = PyUnicode_1BYTE_DATA(str);
  std::memcpy(data, text, length);
  std::memcpy(data + length, OFFSET.data(), OFFSET.size());
  return str;
}

// Sets dict[key] = value, taking over `value` (which may be null after a failed build).
bool set_item(PyObject* dict, PyObject* key, PyObject* value) {
  if (value == nullptr) return false;
  const int rc = PyDict_SetItem(dict, key, value);
  Py_DECREF(value);
  return rc == 0;
}

// The keys in their order, which is the order of every status dict.
enum Key : std::size_t { ID, STATE, FN_NAME, LAST_RUN_AT, LAST_DURATION_MS, LAST_STATUS, NEXT_RUN_AT, RETRIES, KEYS };
const char* const KEY_TEXTS[KEYS] = {"id", "state", "fn_name", "last_run_at", "last_duration_ms", "last_status",
                                     "next_run_at", "retries_last_7d"};

// The eight keys and the seven state names as interned strings, made once: list() at many timers
// spends its time building dicts, and shared strings cost nothing per row. `row_template` holds
// the eight keys in their order with the values of a scheduled timer that never ran and has no
// function or next run: copying it clones its table in one piece, so a row only replaces the
// values that differ instead of inserting all eight.
struct Names {
  PyObject* keys[KEYS];
  PyObject* states[STATE_NAMES.size()];
  PyObject* row_template;
};

PyObject* make_row_template(const Names& n) {
  PyRef dict = PyRef::steal(_PyDict_NewPresized(KEYS));
  if (!dict) return nullptr;
  PyRef zero = PyRef::steal(PyLong_FromLong(0));
  if (!zero) return nullptr;
  for (std::size_t i = 0; i < KEYS; ++i) {
    PyObject* value = i == STATE     ? n.states[static_cast<std::size_t>(TimerState::Scheduled)]
                      : i == RETRIES ? zero.get()
                                     : Py_None;
    if (PyDict_SetItem(dict.get(), n.keys[i], value) != 0) return nullptr;
  }
  return dict.release();
}

const Names* names() {
  // Built under the interpreter lock on first use and kept for the life of the process.
  static Names* made = nullptr;
  if (made != nullptr) return made;
  Names n{};
  PyObject** slots[KEYS + STATE_NAMES.size()];
  const char* texts[KEYS + STATE_NAMES.size()];
  for (std::size_t i = 0; i < KEYS; ++i) {
    slots[i] = &n.keys[i];
    texts[i] = KEY_TEXTS[i];
  }
  for (std::size_t i = 0; i < STATE_NAMES.size(); ++i) {
    slots[KEYS + i] = &n.states[i];
    texts[KEYS + i] = STATE_NAMES[i];
  }
  std::size_t made_count = 0;
  for (; made_count < std::size(slots); ++made_count) {
    *slots[made_count] = PyUnicode_InternFromString(texts[made_count]);
    if (*slots[made_count] == nullptr) break;
  }
  if (made_count == std::size(slots)) n.row_template = make_row_template(n);
  if (n.row_template == nullptr) {
    for (std::size_t j = 0; j < made_count; ++j) Py_DECREF(*slots[j]);
    return nullptr;
  }
  made = new Names(n);
  return made;
}

// Turns rows into status dicts. Consecutive rows often share a function name: the str made for
// one is reused for the next, and from the second row of such a run on, the rows copy a template
// that holds the name already.
class RowConverter {
 public:
  explicit RowConverter(const Names* names) : names_(names) {}

  PyObject* convert(const TimerStatus& row) {
    PyObject* base = names_->row_template;
    PyObject* fn_name = nullptr;  // borrowed; set when `base` lacks the row's name
    if (row.fn_name) {
      if (!prepare_fn_name(*row.fn_name)) return nullptr;
      if (fn_template_) {
        base = fn_template_.get();
      } else {
        fn_name = last_fn_name_.get();
      }
    }
    PyRef dict = PyRef::steal(PyDict_Copy(base));
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    PyObject* const* k = names_->keys;
    // Only the values that differ from the template's are set; the keys keep the template's order.
    bool ok = set_item(d, k[ID], text_to_str(row.id));
    if (ok && row.state != TimerState::Scheduled) {
      const auto state = static_cast<std::size_t>(row.state);
      ok = set_item(d, k[STATE], state < STATE_NAMES.size() ? Py_NewRef(names_->states[state])
                                                            : PyUnicode_FromString("unknown"));
    }
    if (ok && fn_name != nullptr) ok = set_item(d, k[FN_NAME], Py_NewRef(fn_name));
    if (ok && row.last_run_at) ok = set_item(d, k[LAST_RUN_AT], time_text(*row.last_run_at));
    if (ok && row.last_duration_ms)
      ok = set_item(d, k[LAST_DURATION_MS], PyLong_FromUnsignedLongLong(*row.last_duration_ms));
    if (ok && row.last_status) ok = set_item(d, k[LAST_STATUS], text_to_str(*row.last_status));
    if (ok && row.next_run_at) ok = set_item(d, k[NEXT_RUN_AT], time_text(*row.next_run_at));
    if (ok && row.retries_last_7d != 0) ok = set_item(d, k[RETRIES], PyLong_FromUnsignedLong(row.retries_last_7d));
    if (!ok) return nullptr;
    return dict.release();
  }

 private:
  // Makes last_fn_name_ the str of `name`. A name that differs from the last one gets a new str and
  // no template; the next row with the same name makes the template, so that names that alternate
  // from row to row cost no more than setting the str.
  bool prepare_fn_name(const std::string& name) {
    if (last_fn_name_ && name == last_fn_text_) {
      if (fn_template_) return true;
      PyRef with_name = PyRef::steal(PyDict_Copy(names_->row_template));
      if (!with_name || PyDict_SetItem(with_name.get(), names_->keys[FN_NAME], last_fn_name_.get()) != 0)
        return false;
      fn_template_ = std::move(with_name);
      return true;
    }
    fn_template_ = PyRef();
    last_fn_name_ = PyRef::steal(text_to_str(name));
    if (!last_fn_name_) return false;
    last_fn_text_ = name;
    return true;
  }

  const Names* names_;
  std::string last_fn_text_;
  PyRef last_fn_name_;
  PyRef fn_template_;  // the row template with "fn_name" set to last_fn_name_, or none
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
  // The engine mutex may be held by a run's flushed append: waited for as list() waits for it.
  Engine& engine = *(*state)->runtime->engine;
  std::optional<TimerStatus> row = without_gil([&] { return engine.status(*name); });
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
  std::vector<TimerStatus> rows = without_gil([&] { return engine.list(); });
  state->unlock();  // as in status()
  const Names* n = names();
  if (n == nullptr) return nullptr;
  RowConverter converter(n);
  PyRef result = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  if (!result) return nullptr;
  // The dicts are made in great numbers, so the collector's count keeps asking for collections,
  // which run in whichever thread next runs Python code: the functions let in at the hand-overs
  // below. A young collection walks every tracked object of its generation, and the list being
  // filled is one, with up to all its rows: each function would walk them all before its first
  // line. Untracked until it is whole, the list costs those collections nothing; it can take part
  // in no cycle meanwhile, since only this call refers to it and the dicts refer to no container.
  PyObject_GC_UnTrack(result.get());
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
  PyObject_GC_Track(result.get());
  // Freeing 100,000 rows takes about a millisecond, which the functions need not wait for.
  without_gil([&] { std::vector<TimerStatus>().swap(rows); });
  return result.release();
}

PyObject* alist(PyObject*, PyObject*) { return to_thread("list", nullptr); }

}  // namespace vesk::py
