#pragma once
// The Python face of the HTTP client that Client and Worker share: an exchange whose failure is
// raised as RuntimeError, and the conversion of a reply's JSON value into a Python object.

#include <Python.h>

#include <optional>
#include <string_view>

#include "http_client.h"
#include "json_value.h"

namespace vesk::py {

// Raises RuntimeError with `message` whole (a NUL in it included). Returns null.
PyObject* raise_runtime_error(std::string_view message);

// Raises the error: ValueError for inputs refused before sending, RuntimeError with the error's
// text for a failed exchange. An exchange ended by a signal check leaves the exception that the
// signal's handler raised, which is already set. Returns null, for `return raise_http_error(e);`.
PyObject* raise_http_error(const HttpError& error);

// One request with the interpreter lock released for the whole exchange, which may last up to its
// time-out: other threads, the program's exit and, on the main thread, a signal's
// handler do not wait for it. Signals are handled every INTERRUPT_CHECK_INTERVAL meanwhile (the
// check takes the lock for the handlers); an exception one raises (KeyboardInterrupt) ends the
// request and is set. The caller holds the interpreter lock; every input is a C++ value, which
// must stay as it is until the call returns. A read that runs out of time is reported under
// `timeout_name`. Nothing with the exception set on failure.
std::optional<json::Value> request_without_gil(std::string_view server, std::string_view token,
                                               std::string_view method, std::string_view path,
                                               const json::Value& body, IoTimeout timeout,
                                               std::string_view timeout_name = REQUEST_TIMEOUT_NAME);

// A new Python object for `value`, built by json.loads (imported at every call) from its compact
// text, so that dicts carry their keys in byte order. Null with the exception of json set.
PyObject* json_to_py(const json::Value& value);

// request_without_gil with HTTP_TIMEOUT_SECS, then json_to_py of the reply; failures are raised.
PyObject* request_to_py(std::string_view server, std::string_view token, std::string_view method,
                        std::string_view path, const json::Value& body);

}  // namespace vesk::py
