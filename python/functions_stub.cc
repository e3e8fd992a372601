// Placeholder bodies until the engine and the control server are on main; replaced by
// lifecycle.cc, registration.cc and status.cc.
#include "args.h"
#include "lifecycle.h"
#include "registration.h"
#include "status.h"

namespace vesk::py {
namespace {
// Sets RuntimeError naming the function under the module's name and returns nullptr, which CPython
// takes as "raised": not_yet("list") raises "vesk.list is not available in this build yet".
PyObject* not_yet(const char* f) {
  PyErr_Format(PyExc_RuntimeError, "vesk.%s is not available in this build yet", f);
  return nullptr;
}
}  // namespace
// Each entry point ignores its arguments and keyword names and raises through not_yet; the
// parameter lists differ only to match the C calling form that each function's Python binding
// expects.
PyObject* schedule(PyObject*, PyObject*, PyObject*) { return not_yet("schedule"); }
PyObject* start(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { return not_yet("start"); }
PyObject* astart(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { return not_yet("astart"); }
PyObject* shutdown(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { return not_yet("shutdown"); }
PyObject* ashutdown(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { return not_yet("ashutdown"); }
PyObject* status(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { return not_yet("status"); }
PyObject* astatus(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { return not_yet("astatus"); }
PyObject* list(PyObject*, PyObject*) { return not_yet("list"); }
PyObject* alist(PyObject*, PyObject*) { return not_yet("alist"); }
}  // namespace vesk::py
