#include "http.h"

#include <string>
#include <utility>

#include "pyref.h"

namespace vesk::py {

PyObject* raise_runtime_error(std::string_view message) {
  // Built with its length: a service's text may hold a NUL, which must not end the message.
  PyRef text = PyRef::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) PyErr_SetObject(PyExc_RuntimeError, text.get());
  return nullptr;
}

PyObject* raise_http_error(const HttpError& error) {
  switch (error.kind) {
    case HttpError::InvalidInput:
      PyErr_SetString(PyExc_ValueError, error.message.c_str());
      return nullptr;
    case HttpError::Interrupted:
      if (PyErr_Occurred()) return nullptr;  // what the signal's handler raised
      break;
    case HttpError::Failed:
      break;
  }
  return raise_runtime_error(error.message);
}

namespace {

// The interrupt check of a request made with the interpreter lock released: it takes the lock,
// runs the handlers of the signals that arrived meanwhile (only the main thread has any to run)
// and keeps what one raised, which restore() sets again once the caller holds the lock back.
class ReleasedSignalCheck {
 public:
  InterruptCheck check() {
    return [this] {
      // A daemon thread may still wait here while the program exits. Once the exit hook has run
      // or the interpreter finalizes, the lock must not be asked for: after finalization ends,
      // asking for it dereferences the interpreter's freed state. The request goes on unchecked
      // and ends with the process, or its caller parks as at any return into a finalizing
      // interpreter.
      if (interpreter_finalizing()) return false;
      GilEnsure gil;
      if (PyErr_CheckSignals() == 0) return false;
      Py_XDECREF(raised_);  // cannot be set: the first exception ends the request
      raised_ = PyErr_GetRaisedException();
      return true;
    };
  }

  // Sets the kept exception, if any; true when there was one. The caller holds the lock.
  bool restore() {
    if (raised_ == nullptr) return false;
    PyErr_SetRaisedException(std::exchange(raised_, nullptr));
    return true;
  }

 private:
  PyObject* raised_ = nullptr;  // owned; taken and given back only with the interpreter lock held
};

}  // namespace

std::optional<json::Value> request_without_gil(std::string_view server, std::string_view token,
                                               std::string_view method, std::string_view path,
                                               const json::Value& body, IoTimeout timeout,
                                               std::string_view timeout_name) {
  ReleasedSignalCheck signals;
  auto reply = without_gil(
      [&] { return http_request(server, token, method, path, body, timeout, signals.check(), timeout_name); });
  if (signals.restore()) return std::nullopt;
  if (!reply) {
    raise_http_error(reply.error());
    return std::nullopt;
  }
  return std::move(*reply);
}

PyObject* json_to_py(const json::Value& value) {
  PyRef module = PyRef::steal(PyImport_ImportModule("json"));
  if (!module) return nullptr;
  PyRef loads = PyRef::steal(PyObject_GetAttrString(module.get(), "loads"));
  if (!loads) return nullptr;
  const std::string text = value.dump();
  PyRef arg = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!arg) return nullptr;
  return PyObject_CallOneArg(loads.get(), arg.get());
}

PyObject* request_to_py(std::string_view server, std::string_view token, std::string_view method,
                        std::string_view path, const json::Value& body) {
  auto reply = request_without_gil(server, token, method, path, body, IoTimeout{HTTP_TIMEOUT_SECS, 0});
  if (!reply) return nullptr;
  return json_to_py(*reply);
}

}  // namespace vesk::py
