// The module `vesk` as CPython sees it: single-phase initialisation, one module object per
// process, the nine functions in their fixed order, then the classes, and __all__.

#include "module.h"

#include "client.h"
#include "fork.h"
#include "internal_error.h"
#include "lifecycle.h"
#include "registration.h"
#include "status.h"
#include "worker.h"

namespace vesk::py {
namespace {

// Every entry point runs through guard_entry so that no C++ exception reaches CPython.
template <auto F>
PyObject* fastcall_entry(PyObject* m, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_entry([&] { return F(m, args, nargs, kwnames); });
}
template <auto F>
PyObject* varargs_entry(PyObject* m, PyObject* args, PyObject* kwargs) {
  return guard_entry([&] { return F(m, args, kwargs); });
}
template <auto F>
PyObject* noargs_entry(PyObject* m, PyObject* unused) {
  return guard_entry([&] { return F(m, unused); });
}

// The doc text of each function is its text signature in CPython's form and nothing more, so
// inspect.signature reads the parameters and __doc__ stays empty.
PyMethodDef FUNCTIONS[] = {
    {"schedule", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(varargs_entry<schedule>)),
     METH_VARARGS | METH_KEYWORDS, "schedule(name, **kwargs)\n--\n\n"},
    {"start", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<start>)),
     METH_FASTCALL | METH_KEYWORDS, "start(data_dir=None)\n--\n\n"},
    {"astart", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<astart>)),
     METH_FASTCALL | METH_KEYWORDS, "astart(data_dir=None)\n--\n\n"},
    {"shutdown", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<shutdown>)),
     METH_FASTCALL | METH_KEYWORDS, "shutdown(timeout=5.0)\n--\n\n"},
    {"ashutdown", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<ashutdown>)),
     METH_FASTCALL | METH_KEYWORDS, "ashutdown(timeout=5.0)\n--\n\n"},
    {"status", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<status>)),
     METH_FASTCALL | METH_KEYWORDS, "status(name)\n--\n\n"},
    {"astatus", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<astatus>)),
     METH_FASTCALL | METH_KEYWORDS, "astatus(name)\n--\n\n"},
    {"list", noargs_entry<list>, METH_NOARGS, "list()\n--\n\n"},
    {"alist", noargs_entry<alist>, METH_NOARGS, "alist()\n--\n\n"},
};

PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT,
    "vesk",
    "",       // empty doc text
    0,        // no per-module state
    nullptr,  // no method table: init_module adds the functions itself
    nullptr, nullptr, nullptr, nullptr,
};

// The one module object of this process and the interpreter that owns it. Written once, under the
// interpreter lock, by the first successful PyInit_vesk.
PyObject* g_module = nullptr;
PyInterpreterState* g_interpreter = nullptr;

bool init_module(PyObject* module) {
  if (!register_exit_hook() || !install_fork_handlers()) return false;
  PyObject* name = PyModule_GetNameObject(module);
  if (name == nullptr) return false;
  PyRef name_ref = PyRef::steal(name);
  for (PyMethodDef& def : FUNCTIONS) {
    PyRef fn = PyRef::steal(PyCFunction_NewEx(&def, module, name));
    if (!fn || !add_public(module, def.ml_name, fn.get())) return false;
  }
  // The remote client's classes come after the functions: Client, then Worker.
  PyObject* client = client_type();  // borrowed; kept for the process
  if (client == nullptr || !add_public(module, "Client", client)) return false;
  PyObject* worker = worker_type();
  return worker != nullptr && add_public(module, "Worker", worker);
}

}  // namespace

bool add_public(PyObject* module, const char* name, PyObject* obj) {
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  if (all == nullptr) {
    PyRef created = PyRef::steal(PyList_New(0));
    if (!created || PyDict_SetItemString(dict, "__all__", created.get()) != 0) return false;
    all = created.get();  // the module dict keeps it alive
  }
  if (!PyList_Check(all)) {
    PyErr_SetString(PyExc_TypeError, "vesk.__all__ must be a list");
    return false;
  }
  if (PyModule_AddObjectRef(module, name, obj) != 0) return false;
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  return text && PyList_Append(all, text.get()) == 0;
}

}  // namespace vesk::py

PyMODINIT_FUNC PyInit_vesk(void) {
  using namespace vesk::py;
  return guard_entry([]() -> PyObject* {
    PyInterpreterState* interp = PyInterpreterState_Get();
    if (g_module != nullptr) {
      if (interp != g_interpreter) {
        PyErr_SetString(PyExc_ImportError, "vesk can only be imported in the interpreter that first imported it");
        return nullptr;
      }
      return Py_NewRef(g_module);
    }
    PyRef module = PyRef::steal(PyModule_Create(&MODULE_DEF));
    if (!module || !init_module(module.get())) return nullptr;
    g_module = Py_NewRef(module.get());  // kept for the whole process
    g_interpreter = interp;
    return module.release();
  });
}
