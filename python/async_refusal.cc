#include "async_refusal.h"

#include "pyref.h"

namespace vesk::py {
namespace {

constexpr const char* UNSUPPORTED =
    "async functions are not supported; a plain function may start the async work itself "
    "(for example with asyncio.run_coroutine_threadsafe)";

// inspect.<predicate>(fn) is true; any failure counts as false and is discarded.
bool inspect_says(PyObject* inspect, const char* predicate, PyObject* fn) {
  PyRef answer = PyRef::steal(PyObject_CallMethod(inspect, predicate, "O", fn));
  const int truth = answer ? PyObject_IsTrue(answer.get()) : -1;
  if (truth < 0) {
    PyErr_Clear();
    return false;
  }
  return truth == 1;
}

}  // namespace

bool refuse_async_function(PyObject* fn, const char* what) {
  PyRef inspect = PyRef::steal(PyImport_ImportModule("inspect"));
  if (!inspect) {
    PyErr_Clear();
    return true;
  }
  if (!inspect_says(inspect.get(), "iscoroutinefunction", fn) &&
      !inspect_says(inspect.get(), "isasyncgenfunction", fn)) {
    return true;
  }
  PyErr_Format(PyExc_TypeError, "%s is an async function: %s", what, UNSUPPORTED);
  return false;
}

std::optional<std::string> async_result_error(PyObject* result) {
  const char* kind = nullptr;
  if (PyCoro_CheckExact(result)) {
    kind = "a coroutine";
    PyRef closed = PyRef::steal(PyObject_CallMethod(result, "close", nullptr));
    // A coroutine whose cleanup raises cannot report it to anyone but the interpreter's own hook.
    if (!closed) PyErr_WriteUnraisable(result);
  } else if (PyAsyncGen_CheckExact(result)) {
    // One that never began is closed quietly when it goes; one that began belongs to the event
    // loop that began it, whose hooks finalize it.
    kind = "an async generator";
  } else {
    return std::nullopt;
  }
  return std::string("TypeError: the function returned ") + kind + ", which is never run: " + UNSUPPORTED;
}

}  // namespace vesk::py
