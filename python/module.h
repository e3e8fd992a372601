#pragma once
// The module object `vesk` and what its initialisation offers to the files that add classes.

#include <Python.h>

namespace vesk::py {

// Adds `obj` to the module under `name` (a new reference is taken) and appends the name to the
// module's __all__. False with a Python exception set on failure.
bool add_public(PyObject* module, const char* name, PyObject* obj);

}  // namespace vesk::py
