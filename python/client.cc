#include "client.h"

#include <climits>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "args.h"
#include "class_support.h"
#include "http.h"
#include "internal_error.h"
#include "json_reader.h"
#include "pyref.h"

namespace vesk::py {
namespace {

// Both texts are fixed at construction and never exposed as attributes.
struct ClientFields {
  std::string server;  // as the user wrote it; trimmed at each request
  std::string token;
};

struct ClientObject {
  PyObject_HEAD
  ClientFields fields;  // constructed in client_new once the object is allocated
};

const ClientFields& fields_of(PyObject* self) { return reinterpret_cast<ClientObject*>(self)->fields; }

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard_entry([&]() -> PyObject* {
    static const Param params[] = {{"server", true}, {"token", true}};
    static const Signature sig{"Client.__new__", params};
    PyObject* out[2];
    if (!parse_tuple_and_dict(sig, args, kwargs, out)) return nullptr;
    auto server = arg_to_string("server", out[0]);
    if (!server) return nullptr;
    auto token = arg_to_string("token", out[1]);
    if (!token) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    // Moving the texts cannot fail, so the object is whole as soon as it exists.
    new (&reinterpret_cast<ClientObject*>(self)->fields) ClientFields{std::move(*server), std::move(*token)};
    return self;
  });
}

void client_dealloc(PyObject* self) {
  InterpreterLockHeld held;  // CPython deallocates holding the interpreter lock
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<ClientObject*>(self)->fields.~ClientFields();
  type->tp_free(self);
  Py_DECREF(type);  // instances of a heap type hold a reference to it
}

// An optional str argument: None or absent counts as not given.
bool optional_text(const char* param, PyObject* obj, std::optional<std::string>& out) {
  if (obj == nullptr || obj == Py_None) return true;
  out = arg_to_string(param, obj);
  return out.has_value();
}

// An integer from 0 to 4294967295. A non-integer is a TypeError with the argument's name; a value
// out of range is an OverflowError, raised as it is.
std::optional<std::uint32_t> arg_to_u32(const char* param, PyObject* obj) {
  PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (!index) {
    prefix_type_error(param);
    return std::nullopt;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  if (v > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C unsigned int");
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// json.dumps(payload), read back by the system's JSON reader, so that the payload travels as that
// reader holds it (keys sorted, wide integers as floats). Text json.dumps writes but the reader
// refuses (NaN, Infinity, deep nesting) is a ValueError with the reader's message.
std::optional<json::Value> payload_to_value(PyObject* payload) {
  PyRef module = PyRef::steal(PyImport_ImportModule("json"));
  if (!module) return std::nullopt;
  PyRef dumps = PyRef::steal(PyObject_GetAttrString(module.get(), "dumps"));
  if (!dumps) return std::nullopt;
  PyRef text = PyRef::steal(PyObject_CallOneArg(dumps.get(), payload));
  if (!text) return std::nullopt;
  auto utf8 = to_string(text.get());
  if (!utf8) return std::nullopt;
  auto value = json::parse_value(*utf8);
  if (!value) {
    PyErr_SetString(PyExc_ValueError, value.error().message().c_str());
    return std::nullopt;
  }
  return std::move(*value);
}

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

PyObject* client_schedule(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Only `name` may come by position; the rest are keyword-only.
  if (nargs > 1) {
    PyErr_Format(PyExc_TypeError, "Client.schedule() takes 1 positional arguments but %zd were given", nargs);
    return nullptr;
  }
  static const Param params[] = {
      {"name", true},  {"task", true}, {"payload", false},  {"cron", false},        {"every", false},
      {"after", false}, {"at", false},  {"timezone", false}, {"max_attempts", false},
  };
  static const Signature sig{"Client.schedule", params};
  PyObject* out[9];
  if (!parse_fastcall(sig, args, nargs, kwnames, out)) return nullptr;
  auto name = arg_to_string("name", out[0]);
  if (!name) return nullptr;
  auto task = arg_to_string("task", out[1]);
  if (!task) return nullptr;
  PyObject* payload = out[2] == Py_None ? nullptr : out[2];
  std::optional<std::string> cron, every, after, at, timezone;
  if (!optional_text("cron", out[3], cron) || !optional_text("every", out[4], every) ||
      !optional_text("after", out[5], after) || !optional_text("at", out[6], at) ||
      !optional_text("timezone", out[7], timezone)) {
    return nullptr;
  }
  std::uint32_t max_attempts = 3;
  if (out[8] != nullptr) {
    auto n = arg_to_u32("max_attempts", out[8]);
    if (!n) return nullptr;
    max_attempts = *n;
  }

  json::Value payload_value;
  if (payload != nullptr) {
    auto v = payload_to_value(payload);
    if (!v) return nullptr;
    payload_value = std::move(*v);
  }
  // The schedule keys go out unchecked: which of them must be given is the service's decision.
  json::Value body = json::Value::object();
  body.set("after", text_or_null(after));
  body.set("at", text_or_null(at));
  body.set("cron", text_or_null(cron));
  body.set("every", text_or_null(every));
  body.set("max_attempts", json::Value(max_attempts));
  body.set("name", json::Value(std::move(*name)));
  body.set("payload", std::move(payload_value));
  body.set("task", json::Value(std::move(*task)));
  body.set("timezone", timezone ? json::Value(std::move(*timezone)) : json::Value("UTC"));
  const ClientFields& f = fields_of(self);
  return request_to_py(f.server, f.token, "POST", "/v1/timers", body);
}

PyObject* client_list(PyObject* self, PyObject*) {
  const ClientFields& f = fields_of(self);
  return request_to_py(f.server, f.token, "GET", "/v1/timers", json::Value());
}

// status and history: one `name` argument, written into the path as one segment.
PyObject* timer_get(const char* function, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, const char* suffix) {
  static const Param params[] = {{"name", true}};
  const Signature sig{function, params};
  PyObject* out[1];
  if (!parse_fastcall(sig, args, nargs, kwnames, out)) return nullptr;
  auto name = arg_to_string("name", out[0]);
  if (!name) return nullptr;
  const std::string path = "/v1/timers/" + percent_encode_segment(*name) + suffix;
  const ClientFields& f = fields_of(self);
  return request_to_py(f.server, f.token, "GET", path, json::Value());
}

PyObject* client_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return timer_get("Client.status", self, args, nargs, kwnames, "");
}

PyObject* client_history(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return timer_get("Client.history", self, args, nargs, kwnames, "/history");
}

PyMethodDef METHODS[] = {
    {"schedule", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<client_schedule>)),
     METH_FASTCALL | METH_KEYWORDS,
     "schedule($self, name, *, task, payload=None, cron=None, every=None, after=None, at=None, "
     "timezone=None, max_attempts=3)\n--\n\n"},
    {"list", noargs_entry<client_list>, METH_NOARGS, "list($self)\n--\n\n"},
    {"status", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<client_status>)),
     METH_FASTCALL | METH_KEYWORDS, "status($self, name)\n--\n\n"},
    {"history", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<client_history>)),
     METH_FASTCALL | METH_KEYWORDS, "history($self, name)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(client_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
    {Py_tp_methods, METHODS},
    // Only the text signature: __text_signature__ is "(server, token)" and __doc__ is empty.
    {Py_tp_doc, const_cast<char*>("Client(server, token)\n--\n\n")},
    {0, nullptr},
};

// No Py_TPFLAGS_BASETYPE: the class cannot be subclassed. No dict or weak-reference slots.
PyType_Spec SPEC = {"vesk.Client", sizeof(ClientObject), 0, Py_TPFLAGS_DEFAULT, SLOTS};

}  // namespace

PyObject* client_type() {
  static PyObject* type = nullptr;
  return cached_type(&SPEC, "Client", type);
}

}  // namespace vesk::py
