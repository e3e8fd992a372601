#pragma once
// The Python classes Worker and PyTaskDecorator: task functions registered by name, runs polled
// from the remote timer service, executed, and reported as succeeded or failed.

#include <Python.h>

namespace vesk::py {

// The Worker type, created on first use and kept for the rest of the process (borrowed). Null
// with the internal error "failed to create type object for Worker" set when it cannot be made.
PyObject* worker_type();

}  // namespace vesk::py
