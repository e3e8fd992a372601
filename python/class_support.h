#pragma once
// What the classes Client and Worker share to become Python types: method entry points that keep
// C++ exceptions out of CPython, and the type object made once on first use.

#include <Python.h>

#include "internal_error.h"

namespace vesk::py {

// Entry points of METH_FASTCALL | METH_KEYWORDS and METH_NOARGS methods: the body runs through
// guard_entry, so that no C++ exception reaches CPython.
template <auto F>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_entry([&] { return F(self, args, nargs, kwnames); });
}
template <auto F>
PyObject* noargs_entry(PyObject* self, PyObject* unused) {
  return guard_entry([&] { return F(self, unused); });
}

// The type of `spec`, made on first use under the interpreter lock and kept in `slot` for the
// rest of the process (borrowed). Null with the internal error "failed to create type object for
// {name}" set when it cannot be made; a later call tries again.
PyObject* cached_type(PyType_Spec* spec, const char* name, PyObject*& slot);

}  // namespace vesk::py
