#include "class_support.h"

namespace vesk::py {

PyObject* cached_type(PyType_Spec* spec, const char* name, PyObject*& slot) {
  if (slot == nullptr) {
    slot = PyType_FromSpec(spec);
    if (slot == nullptr) {
      // The internal error replaces whatever CPython raised: the caller can do nothing about it.
      PyErr_Clear();
      if (PyObject* internal = internal_error_type()) {
        PyErr_Format(internal, "failed to create type object for %s", name);
      }
    }
  }
  return slot;
}

}  // namespace vesk::py
