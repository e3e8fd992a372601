#include "worker.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "args.h"
#include "async_refusal.h"
#include "class_support.h"
#include "http.h"
#include "internal_error.h"
#include "pyref.h"
#include "timeout.h"
#include "worker_registry.h"

namespace vesk::py {
namespace {

constexpr std::uint64_t WORKER_LEASE_SECONDS = 30;
constexpr double DEFAULT_POLL_TIMEOUT_SECS = 20.0;

// Fixed at construction; none is exposed as an attribute.
struct WorkerFields {
  std::string server;     // as the user wrote it; trimmed at each request
  std::string token;
  std::string worker_id;  // sent in every body
  PyObject* tasks;        // a registry object shared with every decorator this worker made
};

struct WorkerObject {
  PyObject_HEAD
  WorkerFields fields;  // constructed once the object is allocated
};

struct DecoratorFields {
  std::string name;
  PyObject* tasks;  // a registry object; keeps it alive after the worker is gone
};

struct DecoratorObject {
  PyObject_HEAD
  DecoratorFields fields;
};

WorkerFields& worker_of(PyObject* self) { return reinterpret_cast<WorkerObject*>(self)->fields; }
DecoratorFields& decorator_of(PyObject* self) { return reinterpret_cast<DecoratorObject*>(self)->fields; }
TaskRegistry& tasks_of(const WorkerFields& w) { return task_registry(w.tasks); }

PyObject* decorator_type();

// "worker_" and the current UTC time in nanoseconds since the epoch, as a signed 64-bit number
// (0 when it does not fit).
std::string default_worker_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         since_epoch - std::chrono::seconds(seconds)).count();
  const __int128 total = static_cast<__int128>(seconds) * 1'000'000'000 + nanos;
  const bool fits = total >= std::numeric_limits<std::int64_t>::min() &&
                    total <= std::numeric_limits<std::int64_t>::max();
  return "worker_" + std::to_string(fits ? static_cast<std::int64_t>(total) : 0);
}

json::Value names_array(const std::vector<std::string>& names) {
  json::Value out = json::Value::array();
  for (const auto& n : names) out.push_back(json::Value(n));
  return out;
}

// One POST whose reply only has to be a 2xx with a JSON body. False with the exception set. The
// worker's texts never change, and the caller's reference keeps them alive while the interpreter
// lock is released.
bool post_discarding_reply(const WorkerFields& w, const std::string& path, const json::Value& body) {
  return request_without_gil(w.server, w.token, "POST", path, body, IoTimeout{HTTP_TIMEOUT_SECS, 0}).has_value();
}

bool register_worker(const WorkerFields& w) {
  auto names = tasks_of(w).names();
  if (!names) return false;
  json::Value body = json::Value::object();
  body.set("lease_seconds", json::Value(WORKER_LEASE_SECONDS));
  body.set("tasks", names_array(*names));
  body.set("worker_id", json::Value(w.worker_id));
  return post_discarding_reply(w, "/v1/workers/register", body);
}

// The text a failed task reports: the qualified name of the exception's type, ": " and str() of
// the exception.
std::string exception_text(PyObject* exc) {
  std::string text;
  PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(exc)));
  const char* q = qualname ? PyUnicode_AsUTF8(qualname.get()) : nullptr;
  if (q == nullptr) {
    PyErr_Clear();
    q = Py_TYPE(exc)->tp_name;
  }
  text = q;
  text += ": ";
  PyRef str = PyRef::steal(PyObject_Str(exc));
  if (!str) {
    PyErr_Clear();
    text += "<exception str() failed>";
    return text;
  }
  // A message with lone surrogates cannot go into JSON as it is; they become "?".
  PyRef utf8 = PyRef::steal(PyUnicode_AsEncodedString(str.get(), "utf-8", "replace"));
  if (!utf8) {
    PyErr_Clear();
    text += "<exception str() failed>";
    return text;
  }
  text.append(PyBytes_AS_STRING(utf8.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(utf8.get())));
  return text;
}

// The keys of a poll reply, each with its default when missing or of another kind.
struct PolledRun {
  std::string task;
  std::string run_id;
  std::uint64_t fencing_token = 0;
  json::Value payload;
};

PolledRun read_polled_run(json::Value reply) {
  PolledRun run;
  if (!reply.is_object()) return run;
  auto& members = reply.as_object();
  if (auto it = members.find("task"); it != members.end() && it->second.is_string()) {
    run.task = it->second.as_string();
  }
  if (auto it = members.find("run_id"); it != members.end() && it->second.is_string()) {
    run.run_id = it->second.as_string();
  }
  if (auto it = members.find("fencing_token"); it != members.end() && it->second.kind() == json::Kind::U64) {
    run.fencing_token = it->second.as_u64();
  }
  if (auto it = members.find("payload"); it != members.end()) run.payload = std::move(it->second);
  return run;
}

// A reply as the compact JSON text, the token masked, cut after MAX_REPLY_EXCERPT bytes (at a
// character boundary) with "..." to show the cut.
constexpr std::size_t MAX_REPLY_EXCERPT = 200;

std::string reply_excerpt(const json::Value& reply, std::string_view token) {
  std::string text = mask_token(reply.dump(), token);
  if (text.size() <= MAX_REPLY_EXCERPT) return text;
  std::size_t cut = MAX_REPLY_EXCERPT;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "...";
}

// One cycle: register, poll, execute, report. Py_True when a run was executed and reported,
// Py_False when the service had none; null with the exception set otherwise.
PyObject* run_cycle(const WorkerFields& w, Duration timeout) {
  if (!register_worker(w)) return nullptr;
  auto names = tasks_of(w).names();
  if (!names) return nullptr;
  json::Value poll_body = json::Value::object();
  poll_body.set("tasks", names_array(*names));
  poll_body.set("worker_id", json::Value(w.worker_id));

  // The poll may wait long for work, so other Python threads run meanwhile.
  auto reply = request_without_gil(w.server, w.token, "POST", "/v1/workers/poll", poll_body,
                                   IoTimeout{timeout.seconds, timeout.nanos}, POLL_TIMEOUT_NAME);
  if (!reply) return nullptr;
  if (reply->is_null()) Py_RETURN_FALSE;
  if (const json::Value* task = reply->find("task"); task == nullptr || !task->is_string()) {
    return raise_runtime_error("poll reply is neither null nor an object with a string \"task\": " +
                               reply_excerpt(*reply, w.token));
  }

  PolledRun run = read_polled_run(std::move(*reply));
  PyRef payload = PyRef::steal(json_to_py(run.payload));
  if (!payload) return nullptr;
  auto callable = tasks_of(w).lookup(run.task);
  if (!callable) return nullptr;
  if (!*callable) {
    return raise_runtime_error("task " + run.task + " is not registered");
  }

  PyRef result = PyRef::steal(PyObject_CallOneArg(callable->get(), payload.get()));
  const std::optional<std::string> async_error = result ? async_result_error(result.get()) : std::nullopt;
  json::Value report = json::Value::object();
  std::string path = "/v1/runs/" + percent_encode_segment(run.run_id);
  if (async_error) {
    report.set("error", json::Value(*async_error));
    path += "/fail";
  } else if (result) {
    path += "/succeed";
  } else {
    // Whatever the task raised (KeyboardInterrupt and SystemExit too) is the run's failure, not
    // the worker's: it is reported and goes no further.
    PyRef exc = PyRef::steal(PyErr_GetRaisedException());
    report.set("error", json::Value(exception_text(exc.get())));
    path += "/fail";
  }
  report.set("fencing_token", json::Value(run.fencing_token));
  report.set("worker_id", json::Value(w.worker_id));
  if (!post_discarding_reply(w, path, report)) return nullptr;
  Py_RETURN_TRUE;
}

// ---- Worker methods

PyObject* worker_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard_entry([&]() -> PyObject* {
    static const Param params[] = {{"server", true}, {"token", true}, {"worker_id", false}};
    static const Signature sig{"Worker.__new__", params};
    PyObject* out[3];
    if (!parse_tuple_and_dict(sig, args, kwargs, out)) return nullptr;
    auto server = arg_to_string("server", out[0]);
    if (!server) return nullptr;
    auto token = arg_to_string("token", out[1]);
    if (!token) return nullptr;
    std::optional<std::string> worker_id;
    if (out[2] != nullptr && out[2] != Py_None) {
      worker_id = arg_to_string("worker_id", out[2]);
      if (!worker_id) return nullptr;
    } else {
      worker_id = default_worker_id();
    }
    PyRef tasks = PyRef::steal(new_task_registry());
    if (!tasks) return nullptr;
    WorkerFields fields{std::move(*server), std::move(*token), std::move(*worker_id), tasks.release()};
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
      Py_DECREF(fields.tasks);
      return nullptr;
    }
    // Moving the fields cannot fail and starts no collection, so the object is whole as soon as
    // the collector could see it.
    new (&reinterpret_cast<WorkerObject*>(self)->fields) WorkerFields(std::move(fields));
    return self;
  });
}

void worker_dealloc(PyObject* self) {
  InterpreterLockHeld held;  // CPython deallocates holding the interpreter lock
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  Py_CLEAR(worker_of(self).tasks);
  worker_of(self).~WorkerFields();
  type->tp_free(self);
  Py_DECREF(type);  // instances of a heap type hold a reference to it
}

PyObject* worker_task(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"name", true}};
  static const Signature sig{"Worker.task", params};
  PyObject* out[1];
  if (!parse_fastcall(sig, args, nargs, kwnames, out)) return nullptr;
  auto name = arg_to_string("name", out[0]);
  if (!name) return nullptr;
  PyObject* type_obj = decorator_type();
  if (type_obj == nullptr) return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(type_obj);
  PyObject* deco = type->tp_alloc(type, 0);
  if (deco == nullptr) return nullptr;
  new (&reinterpret_cast<DecoratorObject*>(deco)->fields)
      DecoratorFields{std::move(*name), Py_NewRef(worker_of(self).tasks)};
  return deco;
}

PyObject* worker_register(PyObject* self, PyObject*) {
  if (!register_worker(worker_of(self))) return nullptr;
  Py_RETURN_NONE;
}

PyObject* worker_run_once(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"timeout", false}};
  static const Signature sig{"Worker.run_once", params};
  PyObject* out[1];
  if (!parse_fastcall(sig, args, nargs, kwnames, out)) return nullptr;
  double seconds = DEFAULT_POLL_TIMEOUT_SECS;
  if (out[0] != nullptr) {
    auto d = arg_to_double("timeout", out[0]);
    if (!d) return nullptr;
    seconds = *d;
  }
  auto timeout = timeout_to_duration(seconds);
  if (!timeout) return nullptr;
  return run_cycle(worker_of(self), *timeout);
}

PyObject* worker_run(PyObject* self, PyObject*) {
  auto timeout = timeout_to_duration(DEFAULT_POLL_TIMEOUT_SECS);
  if (!timeout) return nullptr;
  for (;;) {
    PyRef done = PyRef::steal(run_cycle(worker_of(self), *timeout));
    if (!done) return nullptr;
    // Without this, a service that keeps answering "no work" would make the loop deaf to Ctrl-C:
    // no Python code runs between such cycles to deliver the signal.
    if (PyErr_CheckSignals() != 0) return nullptr;
  }
}

// ---- PyTaskDecorator

PyObject* decorator_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for PyTaskDecorator");
  return nullptr;
}

PyObject* decorator_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard_entry([&]() -> PyObject* {
    static const Param params[] = {{"callable", true}};
    static const Signature sig{"PyTaskDecorator.__call__", params};
    PyObject* out[1];
    if (!parse_tuple_and_dict(sig, args, kwargs, out)) return nullptr;
    // Anything else is accepted: a non-callable fails only when its task runs, and is reported
    // then.
    if (!refuse_async_function(out[0], "callable")) return nullptr;
    DecoratorFields& d = decorator_of(self);
    if (!task_registry(d.tasks).insert(d.name, PyRef::borrow(out[0]))) return nullptr;
    return Py_NewRef(out[0]);
  });
}

void decorator_dealloc(PyObject* self) {
  InterpreterLockHeld held;  // CPython deallocates holding the interpreter lock
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  Py_CLEAR(decorator_of(self).tasks);
  decorator_of(self).~DecoratorFields();
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- garbage collection
//
// A worker or decorator refers to no Python object but its type and its registry. Neither has a
// clear slot: the registry's clear empties the map, which breaks every cycle through them, and
// their fields stay valid for as long as the object lives.

int worker_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));  // instances of a heap type hold a reference to it
  Py_VISIT(worker_of(self).tasks);
  return 0;
}

int decorator_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(decorator_of(self).tasks);
  return 0;
}

PyMethodDef WORKER_METHODS[] = {
    {"task", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<worker_task>)),
     METH_FASTCALL | METH_KEYWORDS, "task($self, name)\n--\n\n"},
    {"register", noargs_entry<worker_register>, METH_NOARGS, "register($self)\n--\n\n"},
    {"run_once", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<worker_run_once>)),
     METH_FASTCALL | METH_KEYWORDS, "run_once($self, timeout=20.0)\n--\n\n"},
    {"run", noargs_entry<worker_run>, METH_NOARGS, "run($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot WORKER_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(worker_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(worker_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(worker_traverse)},
    {Py_tp_methods, WORKER_METHODS},
    // Only the text signature: __text_signature__ is "(server, token, worker_id=None)".
    {Py_tp_doc, const_cast<char*>("Worker(server, token, worker_id=None)\n--\n\n")},
    {0, nullptr},
};

PyType_Slot DECORATOR_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(decorator_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(decorator_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(decorator_traverse)},
    {Py_tp_call, reinterpret_cast<void*>(decorator_call)},
    {0, nullptr},
};

// No Py_TPFLAGS_BASETYPE: neither class can be subclassed. No dict or weak-reference slots.
PyType_Spec WORKER_SPEC = {"vesk.Worker", sizeof(WorkerObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                           WORKER_SLOTS};
PyType_Spec DECORATOR_SPEC = {"vesk.PyTaskDecorator", sizeof(DecoratorObject), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, DECORATOR_SLOTS};

PyObject* decorator_type() {
  static PyObject* type = nullptr;
  return cached_type(&DECORATOR_SPEC, "PyTaskDecorator", type);
}

}  // namespace

PyObject* worker_type() {
  static PyObject* type = nullptr;
  return cached_type(&WORKER_SPEC, "Worker", type);
}

}  // namespace vesk::py
