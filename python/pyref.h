#pragma once
// Owned Python references and the interpreter lock, held by scope.
//
// Whether the calling thread holds the interpreter lock is counted by this module itself, per
// thread: CPython's own answer (PyGILState_Check) says yes on every thread once any subinterpreter
// has existed, and again once finalization has deleted its thread-state key. The count rises in
// every entry point that CPython calls holding the lock (InterpreterLockHeld) and in GilEnsure,
// and drops to zero inside GilRelease. A thread the count does not vouch for never touches a
// reference count: engine threads, and any caller this module does not know about, hand the
// reference to a process-wide list, which a thread holding the lock drains later.
//
// Releasing a reference may run Python code (__del__), and that code may call this module, which
// takes the module's locks. So a thread that holds one of those locks defers its releases too, and
// drains them once it has let the last one go (module_lock_taken / module_lock_released).
//
// Once the interpreter finalizes (the exit hook has closed the call gate, or CPython has begun to
// finalize) no reference is released at all: whatever this module still holds is leaked on
// purpose, since a release might reach an interpreter that is gone.
//
// The interpreter can also kill a thread that asks for the lock while it finalizes (CPython 3.12
// calls pthread_exit there). Every place where this module takes the lock catches that forced
// unwind and parks the thread instead: unwinding through our frames would run destructors and
// leave C++ frames that may not be unwound, while a parked thread simply ends with the process.
// The frames that such an unwind passes through on its way (a function's call inside a
// GilEnsure) call nothing of the C API: their releases are leaked and the lock they no longer
// hold is not given back.

#include <Python.h>

#include <utility>

// Put on every function that catches abi::__forced_unwind. The unwind carries no C++ object, so
// the handler's reference is bound to null, which UndefinedBehaviorSanitizer reports; the
// reference is never used.
#define VESK_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))

namespace vesk::py {

// True once no thread of this module may call into the interpreter any more: the exit hook has
// closed the call gate, or the interpreter has begun to finalize (which it never undoes).
bool interpreter_finalizing() noexcept;

// Releases one strong reference: at once when the calling thread holds the interpreter lock and
// none of the module's locks, otherwise through the deferred-release list; never once the
// interpreter finalizes. Accepts null.
void release_ref(PyObject* obj) noexcept;

// Releases every deferred reference when the calling thread may (it holds the interpreter lock and
// none of the module's locks, and the interpreter is not finalizing); otherwise does nothing.
void drain_deferred_releases() noexcept;

// ---- fork (see fork.h)
// Creates the deferred-release list if it does not exist yet, so that the child never has to.
void deferred_releases_before_fork() noexcept;
// In a forked child: an empty, unlocked list; the references the parent had deferred stay
// unreleased there.
void deferred_releases_after_fork_in_child() noexcept;

// Blocks the calling thread for the rest of the process. Used only when the interpreter is
// finalizing and the thread can neither take the interpreter lock nor be unwound.
[[noreturn]] void park_thread_forever() noexcept;

// Marks the calling thread as holding the interpreter lock for its lifetime: put at the top of
// every function that CPython calls with the lock held (entry points, type slots).
class InterpreterLockHeld {
 public:
  InterpreterLockHeld() noexcept;
  ~InterpreterLockHeld();
  InterpreterLockHeld(const InterpreterLockHeld&) = delete;
  InterpreterLockHeld& operator=(const InterpreterLockHeld&) = delete;
};

// Counts one of the module's locks as held by the calling thread: from module_lock_taken, right
// after the lock is taken, to module_lock_released, right after it is let go. The release drains
// the deferred list once the thread holds no such lock.
void module_lock_taken() noexcept;
void module_lock_released() noexcept;

// One strong reference, released when the PyRef goes (see release_ref).
class PyRef {
 public:
  PyRef() noexcept = default;
  // Takes over a new reference (may be null, e.g. the result of a failed call).
  static PyRef steal(PyObject* obj) noexcept { return PyRef(obj); }
  // Adds a reference to a borrowed one. The caller holds the interpreter lock.
  static PyRef borrow(PyObject* obj) noexcept {
    Py_XINCREF(obj);
    return PyRef(obj);
  }

  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      release_ref(obj_);
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { release_ref(obj_); }

  PyObject* get() const noexcept { return obj_; }
  // Gives up ownership: the caller now owns the reference.
  PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

 private:
  explicit PyRef(PyObject* obj) noexcept : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

// Releases the interpreter lock for its lifetime. The constructing thread holds it. Taking it back
// parks the thread if the interpreter is finalizing.
class GilRelease {
 public:
  GilRelease() noexcept;
  ~GilRelease();
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  int depth_;  // the thread's count of holds, given back with the lock
  PyThreadState* state_;
};

// Runs `f` with the interpreter lock released and returns its result.
template <class F>
auto without_gil(F&& f) -> decltype(std::forward<F>(f)()) {
  GilRelease released;
  return std::forward<F>(f)();
}

// Holds the interpreter lock for its lifetime, on any thread (PyGILState_Ensure), and drains the
// deferred releases once it has the lock. Parks the thread if the interpreter is finalizing.
class GilEnsure {
 public:
  GilEnsure() noexcept;
  ~GilEnsure();
  GilEnsure(const GilEnsure&) = delete;
  GilEnsure& operator=(const GilEnsure&) = delete;

 private:
  PyGILState_STATE state_;
};

}  // namespace vesk::py
