#include "coroutine_function.h"

#include <utility>

#include "pyref.h"

namespace vesk::py {
namespace {

// sys.modules[module].<name>, read from the dicts alone, so that no Python code runs; none, with
// no exception, when the module is not loaded, is no module or lacks the name.
PyRef loaded_module_global(const char* module, const char* name) {
  PyObject* mod = PyDict_GetItemString(PyImport_GetModuleDict(), module);  // borrowed
  if (mod == nullptr || !PyModule_Check(mod)) return {};
  return PyRef::borrow(PyDict_GetItemString(PyModule_GetDict(mod), name));
}

// The class inspect unwraps as a partial: functools.partial, which is _functools.partial, the
// type of every partial object. None when neither module is loaded: then no partial can exist.
PyRef partial_class() {
  if (PyRef partial = loaded_module_global("functools", "partial")) return partial;
  return loaded_module_global("_functools", "partial");
}

enum class Lookup { found, absent, failed };

// getattr(obj, name, default): AttributeError means absent, any other exception stays set.
Lookup lookup(PyObject* obj, const char* name, PyRef& value) {
  value = PyRef::steal(PyObject_GetAttrString(obj, name));
  if (value) return Lookup::found;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Lookup::failed;
  PyErr_Clear();
  return Lookup::absent;
}

// isinstance(value, type), where an absent value reads as None (which is an instance of none of
// the types asked about here).
int instance_of(const PyRef& value, PyTypeObject* type) {
  return value ? PyObject_IsInstance(value.get(), reinterpret_cast<PyObject*>(type)) : 0;
}

// Replaces `obj` by obj.<attr> for as long as it is an instance of `type`: `no` when done.
CoroutineAnswer unwrap(PyRef& obj, PyObject* type, const char* attr) {
  for (;;) {
    const int is = PyObject_IsInstance(obj.get(), type);
    if (is == 0) return CoroutineAnswer::no;
    if (is < 0) return CoroutineAnswer::lookup_failed;
    PyRef inner = PyRef::steal(PyObject_GetAttrString(obj.get(), attr));
    if (!inner) return CoroutineAnswer::lookup_failed;
    obj = std::move(inner);
    if (PyErr_CheckSignals() != 0) return CoroutineAnswer::interrupted;
  }
}

// Whether `obj` passes for a function with inspect (it is not one): callable, no class, and with a
// str __name__, a code object as __code__, a tuple or None as __defaults__, a dict or None as
// __kwdefaults__ and a dict, None or nothing as __annotations__. All five are read first, in
// this order, as inspect does. 1 with `code` set to the __code__ read, 0, or -1 on a failure.
int function_like(PyObject* obj, PyRef& code) {
  if (!PyCallable_Check(obj)) return 0;
  const int is_class = PyObject_IsInstance(obj, reinterpret_cast<PyObject*>(&PyType_Type));
  if (is_class != 0) return is_class < 0 ? -1 : 0;
  PyRef name, defaults, kwdefaults, annotations;
  Lookup defaults_found = Lookup::absent;
  Lookup kwdefaults_found = Lookup::absent;
  if (lookup(obj, "__name__", name) == Lookup::failed || lookup(obj, "__code__", code) == Lookup::failed ||
      (defaults_found = lookup(obj, "__defaults__", defaults)) == Lookup::failed ||
      (kwdefaults_found = lookup(obj, "__kwdefaults__", kwdefaults)) == Lookup::failed ||
      lookup(obj, "__annotations__", annotations) == Lookup::failed) {
    return -1;
  }
  // An absent __defaults__ or __kwdefaults__ fails its test; absent others read as None.
  int ok = instance_of(code, &PyCode_Type);
  if (ok == 1) ok = instance_of(name, &PyUnicode_Type);
  if (ok == 1 && defaults.get() != Py_None) {
    ok = defaults_found == Lookup::found ? instance_of(defaults, &PyTuple_Type) : 0;
  }
  if (ok == 1 && kwdefaults.get() != Py_None) {
    ok = kwdefaults_found == Lookup::found ? instance_of(kwdefaults, &PyDict_Type) : 0;
  }
  if (ok == 1 && annotations) {
    ok = instance_of(annotations, &PyDict_Type);
    if (ok == 0 && annotations.get() == Py_None) ok = 1;
  }
  return ok;
}

// Whether `code`, as a function's __code__, has the flag of a coroutine or an async generator
// function: 1, 0, or -1 on a failure.
int async_code_flags(PyObject* code) {
  PyRef flags = PyRef::steal(PyObject_GetAttrString(code, "co_flags"));
  if (!flags) return -1;
  PyRef mask = PyRef::steal(PyLong_FromLong(CO_COROUTINE | CO_ASYNC_GENERATOR));
  if (!mask) return -1;
  PyRef masked = PyRef::steal(PyNumber_And(flags.get(), mask.get()));
  return masked ? PyObject_IsTrue(masked.get()) : -1;
}

}  // namespace

CoroutineAnswer is_coroutine_function(PyObject* fn) {
  PyRef target = PyRef::borrow(fn);
  CoroutineAnswer unwrapped = unwrap(target, reinterpret_cast<PyObject*>(&PyMethod_Type), "__func__");
  if (unwrapped != CoroutineAnswer::no) return unwrapped;
  // Partials are seen through after the methods, not before: a partial of a bound method stays a
  // bound method, which passes for a function by the attributes it forwards to its own.
  if (PyRef partial = partial_class()) {
    unwrapped = unwrap(target, partial.get(), "func");
    if (unwrapped != CoroutineAnswer::no) return unwrapped;
  }

  PyRef code;
  int has_code = PyObject_IsInstance(target.get(), reinterpret_cast<PyObject*>(&PyFunction_Type));
  if (has_code == 0) has_code = function_like(target.get(), code);
  if (has_code < 0) return CoroutineAnswer::lookup_failed;
  if (has_code == 1) {
    if (!code) {
      code = PyRef::steal(PyObject_GetAttrString(target.get(), "__code__"));
      if (!code) return CoroutineAnswer::lookup_failed;
    }
    const int flagged = async_code_flags(code.get());
    if (flagged < 0) return CoroutineAnswer::lookup_failed;
    if (flagged == 1) return CoroutineAnswer::yes;
  }

  PyRef marker = loaded_module_global("inspect", "_is_coroutine_marker");
  if (!marker) return CoroutineAnswer::no;
  PyRef mark;
  switch (lookup(target.get(), "_is_coroutine_marker", mark)) {
    case Lookup::found:
      return mark.get() == marker.get() ? CoroutineAnswer::yes : CoroutineAnswer::no;
    case Lookup::absent:
      return CoroutineAnswer::no;
    case Lookup::failed:
      break;
  }
  return CoroutineAnswer::lookup_failed;
}

}  // namespace vesk::py
