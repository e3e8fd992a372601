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

InterruptCheck signal_check() {
  return [] { return PyErr_CheckSignals() != 0; };
}

InterruptCheck ReleasedSignalCheck::check() {
  return [this] {
    GilEnsure gil;
    if (PyErr_CheckSignals() == 0) return false;
    Py_XDECREF(raised_);  // cannot be set: the first exception ends the request
    raised_ = PyErr_GetRaisedException();
    return true;
  };
}

bool ReleasedSignalCheck::restore() {
  if (raised_ == nullptr) return false;
  PyErr_SetRaisedException(std::exchange(raised_, nullptr));
  return true;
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
  // The interpreter lock stays held for the whole request, so calls on a Client shared by several
  // threads run one at a time and the Client needs no lock of its own.
  auto reply = http_request(server, token, method, path, body, IoTimeout{HTTP_TIMEOUT_SECS, 0}, signal_check());
  if (!reply) return raise_http_error(reply.error());
  return json_to_py(*reply);
}

}  // namespace vesk::py
