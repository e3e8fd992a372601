#pragma once
// Whether a callable is an async function, answered the way inspect.iscoroutinefunction and
// inspect.isasyncgenfunction answer it, but without running any Python code of this module's own
// (no import, no call into `inspect`).
//
// Why: a signal handler runs inside whatever Python code is executing when its signal is handled.
// Had the answer come from `inspect`, a handler's exception (a deadline's TimeoutError, say) would
// come out of inspect's code, where it cannot be told from a failure of the callable's own lookups,
// which the registration discards. Here the only Python code that may run is the callable's own:
// properties, __getattr__, __class__ and the like of its class. For plain functions, bound
// methods, functools.partial objects of them, and the C functions and types of the interpreter,
// no Python code runs at all, so no handler can.

#include <Python.h>

namespace vesk::py {

// Whether `fn` is a coroutine function or an asynchronous generator function. As inspect does,
// it sees through bound methods (__func__), then functools.partial objects (.func), and looks at
// the __code__ flags of a function or of a function-like object (one with a code object as
// __code__ and a function's other attributes), and for the mark that
// inspect.markcoroutinefunction leaves (the mark of the `inspect` in sys.modules: none when
// `inspect` was never imported, for then nothing can carry one). A lookup that raises
// AttributeError counts as absent, as in getattr(obj, name, default).
enum class CoroutineAnswer {
  no,
  yes,
  // A lookup of the callable's raised; the exception is set, and it is the callable's own as far
  // as anyone can tell (a signal handler that ran inside the callable's code raises out of it).
  lookup_failed,
  // A signal handler raised when pending signals were run between two steps (which lets Ctrl-C
  // end a callable whose __func__ or .func leads back to itself); the exception is set and is no
  // failure of the callable.
  interrupted,
};

// The caller holds the interpreter lock and none of the module's locks.
CoroutineAnswer is_coroutine_function(PyObject* fn);

}  // namespace vesk::py
