#pragma once
// Internal errors (a thread that cannot be created, exhausted memory, a broken invariant) reach
// Python as vesk.InternalError, derived from BaseException so that a plain `except Exception`
// does not swallow a failure of the module itself. No C++ exception ever crosses into CPython:
// every entry point runs its body through guard_entry.

#include <Python.h>

#include <cxxabi.h>
#include <exception>

#include "pyref.h"

namespace vesk::py {

// The exception class (a new reference is not returned: the class lives for the whole process).
// Null with a Python exception set if it cannot be created.
PyObject* internal_error_type();

// Raises the internal error for the exception being handled (call inside a catch block).
void raise_internal_error_from_current() noexcept;

// Runs `body` (which returns a new reference or null with an exception set) and turns any C++
// exception that escapes it into the internal error. A forced unwind of the thread (the
// interpreter finalizing) is let through, as CPython intends for its own threads. CPython calls
// every entry point holding the interpreter lock: the thread counts as holding it for the body,
// and releases what other threads deferred before the body takes any module lock.
template <class F>
VESK_CATCHES_FORCED_UNWIND PyObject* guard_entry(F&& body) {
  InterpreterLockHeld held;
  drain_deferred_releases();
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    raise_internal_error_from_current();
    return nullptr;
  }
}

}  // namespace vesk::py
