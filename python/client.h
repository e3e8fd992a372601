#pragma once
// The Python class Client: creates, lists and inspects timers on the remote timer service.

#include <Python.h>

namespace vesk::py {

// The Client type, created on first use and kept for the rest of the process (borrowed). Null
// with the internal error "failed to create type object for Client" set when it cannot be made.
PyObject* client_type();

}  // namespace vesk::py
