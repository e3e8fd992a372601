#include "async_refusal.h"

#include "coroutine_function.h"
#include "pyref.h"

namespace vesk::py {
namespace {

constexpr const char* UNSUPPORTED =
    "async functions are not supported; a plain function may start the async work itself "
    "(for example with asyncio.run_coroutine_threadsafe)";

// A generator made by a function that types.coroutine marked, which `await` accepts.
bool is_iterable_coroutine(PyObject* gen) {
  PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(gen));  // a new reference
  const bool marked = (code->co_flags & CO_ITERABLE_COROUTINE) != 0;
  Py_DECREF(code);  // the generator holds another
  return marked;
}

// isinstance(obj, collections.abc.Coroutine): an awaitable that promises close(), as compiled
// coroutines do. A failure of the check counts as no.
bool is_coroutine_instance(PyObject* obj) {
  PyRef abc = PyRef::steal(PyImport_ImportModule("collections.abc"));
  PyRef coroutine = abc ? PyRef::steal(PyObject_GetAttrString(abc.get(), "Coroutine")) : PyRef();
  const int yes = coroutine ? PyObject_IsInstance(obj, coroutine.get()) : -1;
  // Nobody but the interpreter's own hook can be told of such a failure.
  if (yes < 0) PyErr_WriteUnraisable(obj);
  return yes == 1;
}

}  // namespace

bool discard_inspection_error() {
  if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError) ||
      PyErr_ExceptionMatches(PyExc_RecursionError)) {
    return false;
  }
  PyErr_Clear();
  return true;
}

bool refuse_async_function(PyObject* fn, const char* what) {
  // A handler of a signal that came before the call has its say first, so that its exception
  // cannot land in the callable's own code, where it would pass for the callable's.
  if (PyErr_CheckSignals() != 0) return false;
  const CoroutineAnswer answer = is_coroutine_function(fn);
  if (answer == CoroutineAnswer::interrupted) return false;
  if (answer == CoroutineAnswer::lookup_failed && !discard_inspection_error()) return false;
  // Signals that came during the inspection, while no Python code ran to handle them, are handled
  // before anything is registered.
  if (PyErr_CheckSignals() != 0) return false;
  if (answer != CoroutineAnswer::yes) return true;
  PyErr_Format(PyExc_TypeError, "%s is an async function: %s", what, UNSUPPORTED);
  return false;
}

std::optional<std::string> async_result_error(PyObject* result) {
  if (result == Py_None) return std::nullopt;
  const char* kind = "an awaitable";
  bool close = true;
  if (PyCoro_CheckExact(result)) {
    kind = "a coroutine";
  } else if (PyAsyncGen_CheckExact(result)) {
    // One that never began is closed quietly when it goes; one that began belongs to the event
    // loop that began it, whose hooks finalize it.
    kind = "an async generator";
    close = false;
  } else if (PyGen_CheckExact(result)) {
    if (!is_iterable_coroutine(result)) return std::nullopt;  // a plain generator is a value
  } else if (const PyAsyncMethods* as_async = Py_TYPE(result)->tp_as_async;
             as_async != nullptr && as_async->am_await != nullptr) {
    close = is_coroutine_instance(result);
  } else {
    return std::nullopt;
  }
  if (close) {
    PyRef closed = PyRef::steal(PyObject_CallMethod(result, "close", nullptr));
    // A coroutine whose cleanup raises cannot report it to anyone but the interpreter's own hook.
    if (!closed) PyErr_WriteUnraisable(result);
  }
  return std::string("TypeError: the function returned ") + kind + ", which is never run: " + UNSUPPORTED;
}

}  // namespace vesk::py
