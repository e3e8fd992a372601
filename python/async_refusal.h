#pragma once
// Async functions, which the module cannot run: it calls a function on a thread of its own and
// takes its return as the end of the run, so an `async def` would only hand back a coroutine whose
// body never runs while the run is recorded as a success. Such functions are refused where they
// are registered; a function that returns a coroutine or another awaitable all the same fails its
// run.

#include <Python.h>

#include <optional>
#include <string>

namespace vesk::py {

// Called with an exception raised while a registration inspects its callable (the async check
// below, the derivation of the function's name): true, with the exception cleared, when it may be
// discarded as "this could not be learned". Only an ordinary Exception may, and neither
// MemoryError nor RecursionError: those, and KeyboardInterrupt, SystemExit or anything else that
// is no Exception, stay set for the caller to raise, with nothing registered. A callable whose
// inspection calls the registration again so ends with the RecursionError of the deepest call
// instead of inspecting anew at every level on the way back.
//
// Only exceptions that come out of the callable's own code may be discarded: a signal handler's
// must reach the caller. The inspection runs no Python code of its own (coroutine_function.h) and
// handles pending signals before and after it, so that a handler runs there, and its exception
// propagates, unless its signal is handled inside Python code of the callable's own (a property,
// __getattr__ or __repr__ of its class); raised there, it cannot be told from that code's own
// failure and is taken for one.
bool discard_inspection_error();

// False with TypeError "{what} is an async function: ..." set when `fn` is a coroutine function or
// an asynchronous generator function, as inspect.iscoroutinefunction and
// inspect.isasyncgenfunction tell (which see through bound methods and functools.partial; see
// coroutine_function.h). A failure of the callable's lookups that discard_inspection_error
// discards counts as "not async": such a function is still caught by async_result_error when it
// runs; any other failure is false with that exception set. Pending signals are handled first and
// again at the end: false with the exception of a handler that raised. May run the callable's own
// Python code, so the caller holds the interpreter lock and none of the module's locks.
bool refuse_async_function(PyObject* fn, const char* what);

// The error text of a run whose function returned `result`, when that is something a run cannot
// finish: a coroutine, an asynchronous generator, or any other awaitable (what `await` accepts: an
// object whose type has __await__, such as an asyncio future or a compiled coroutine, or a
// generator made with types.coroutine); nothing for any other value, a plain generator included.
// Coroutines are closed first, so that they are not reported as never awaited (closing one that
// has already begun runs its cleanup): a native one, a generator-based one and an instance of
// collections.abc.Coroutine. Other awaitables are only let go: their close() or cancel(), if they
// have one, is nothing the protocol promises, and a future belongs to its event loop's thread.
// Cheap for the values a function commonly returns. The caller holds the interpreter lock and
// none of the module's locks.
std::optional<std::string> async_result_error(PyObject* result);

}  // namespace vesk::py
