/*
 * Builds the awaitable for an asyncio twin by reading the named function from the vesk module and
 * passing it, with an optional argument, to asyncio.to_thread.
 */
#include "to_thread.h"

#include "pyref.h"

namespace vesk::py {

PyObject* to_thread(const char* function, PyObject* arg) {
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  PyRef vesk = PyRef::steal(PyImport_ImportModule("vesk"));
  if (!vesk) return nullptr;
  PyRef fn = PyRef::steal(PyObject_GetAttrString(vesk.get(), function));
  if (!fn) return nullptr;
  PyRef to_thread = PyRef::steal(PyObject_GetAttrString(asyncio.get(), "to_thread"));
  if (!to_thread) return nullptr;
  // A null arg means the function takes no argument, so to_thread gets only the function.
  if (arg == nullptr) return PyObject_CallOneArg(to_thread.get(), fn.get());
  return PyObject_CallFunctionObjArgs(to_thread.get(), fn.get(), arg, nullptr);
}

}  // namespace vesk::py
