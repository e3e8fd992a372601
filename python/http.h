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
// text for a failed exchange. An exchange ended by a signal check leaves the exception that the
// signal's handler raised, which is already set. Returns null, for `return raise_http_error(e);`.
PyObject* raise_http_error(const HttpError& error);

// The interrupt check of a request made with the interpreter lock held: runs the handlers of
// signals that arrived meanwhile (only the main thread has any to run), so that Ctrl-C reaches a
// caller waiting for a slow service; an exception one raises (KeyboardInterrupt) stays set and
// ends the request.
InterruptCheck signal_check();

// The same for a request made with the interpreter lock released: the check takes the lock for
// the handlers and keeps what one raised, which restore() sets again once the caller holds the
// lock back.
class ReleasedSignalCheck {
 public:
  InterruptCheck check();
  // Sets the kept exception, if any; true when there was one. The caller holds the interpreter
  // lock.
  bool restore();

 private:
  PyObject* raised_ = nullptr;  // owned; taken and given back only with the interpreter lock held
};

// A new Python object for `value`, built by json.loads (imported at every call) from its compact
// text, so that dicts carry their keys in byte order. Null with the exception of json set.
PyObject* json_to_py(const json::Value& value);

// One request with the interpreter lock held, then json_to_py of the reply; failures are raised.
// Signals are handled while it waits (signal_check).
PyObject* request_to_py(std::string_view server, std::string_view token, std::string_view method,
                        std::string_view path, const json::Value& body);

}  // namespace vesk::py
