#pragma once
// Owned Python references and the interpreter lock, held by scope.
//
// Engine threads drop references too (a handler released by the engine, a queued registration
// freed after a failed start), and they hold no interpreter lock. Such a reference goes to a
// process-wide list and is released the next time any thread takes the interpreter lock through
// this module, so no engine thread ever touches a reference count without the lock.
//
// The interpreter can also kill a thread that tries to take the lock while it finalizes (CPython
// 3.12 calls pthread_exit there). Every place where this module takes the lock catches that forced
// unwind and parks the thread instead: unwinding through our frames would run destructors and
// leave C++ frames that may not be unwound, while a parked thread simply ends with the process.

#include <Python.h>

#include <utility>

namespace vesk::py {

// Releases one strong reference: at once when the calling thread holds the interpreter lock,
// otherwise through the deferred-release list. Accepts null.
void release_ref(PyObject* obj) noexcept;

// Releases every deferred reference. The caller holds the interpreter lock.
void drain_deferred_releases() noexcept;

// Blocks the calling thread for the rest of the process. Used only when the interpreter is
// finalizing and the thread can neither take the interpreter lock nor be unwound.
[[noreturn]] void park_thread_forever() noexcept;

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

// Takes the interpreter lock back for a thread that released it with PyEval_SaveThread, then
// drains the deferred releases. Parks the thread if the interpreter is finalizing.
void restore_thread(PyThreadState* state) noexcept;

// Releases the interpreter lock for its lifetime. The constructing thread holds it.
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~GilRelease() { restore_thread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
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
