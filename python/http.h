#pragma once
// The Python face of the HTTP client that Client and Worker share: an exchange whose failure is
// raised as RuntimeError, and the conversion of a reply's JSON value into a Python object.

#include <Python.h>

#include <string_view>

#include "http_client.h"
#include "json_value.h"

namespace vesk::py {

// Raises RuntimeError with `message` whole (a NUL in it included). Returns null.
PyObject* raise_runtime_error(std::string_view message);

// Raises the error: ValueError for inputs refused before sending, RuntimeError with the error's
// text for a failed exchange. Returns null, for `return raise_http_error(e);`.
PyObject* raise_http_error(const HttpError& error);

// A new Python object for `value`, built by json.loads (imported at every call) from its compact
// text, so that dicts carry their keys in byte order. Null with the exception of json set.
PyObject* json_to_py(const json::Value& value);

// One request with the interpreter lock held, then json_to_py of the reply; failures are raised.
PyObject* request_to_py(std::string_view server, std::string_view token, std::string_view method,
                        std::string_view path, const json::Value& body);

}  // namespace vesk::py
