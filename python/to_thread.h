#pragma once
// The asyncio twins (astart, ashutdown, astatus, alist) hand their synchronous function to
// asyncio.to_thread, which returns a coroutine that runs it on the event loop's default executor
// once awaited.

#include <Python.h>

namespace vesk::py {

// asyncio.to_thread(vesk.<function>) or asyncio.to_thread(vesk.<function>, arg) when arg is not
// null. Both modules are imported, and the function read from `vesk`, at every call.
PyObject* to_thread(const char* function, PyObject* arg);

}  // namespace vesk::py
