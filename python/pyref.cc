#include "pyref.h"

#include <atomic>
#include <chrono>
#include <cxxabi.h>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "call_gate.h"
#include "fork.h"

namespace vesk::py {
namespace {

// The deferred-release list. Created on first use and never destroyed: a static destructor at
// process exit could otherwise run after the interpreter is gone.
struct DeferredList {
  std::mutex mutex;  // guards `objects`; never held while a reference is released
  std::vector<PyObject*> objects;
  std::atomic<bool> nonempty{false};  // lets the common case skip the mutex
};

DeferredList& deferred() {
  static DeferredList* list = new DeferredList();
  return *list;
}

// How many times the calling thread holds the interpreter lock through this module: entry points
// and GilEnsure nest, GilRelease sets it to 0 for its lifetime. Trivially destructible, so a
// thread being unwound or exiting never runs code for it.
thread_local int t_lock_depth = 0;
// How many of the module's locks the calling thread holds.
thread_local int t_module_locks = 0;

// Whether CPython has begun to finalize (Py_IsFinalizing, spelled _Py_IsFinalizing in 3.12). It
// only reads the runtime's state, which stays set once finalization has ended, so it may be asked
// without the lock, at any time.
bool runtime_finalizing() noexcept { return _Py_IsFinalizing() != 0; }

}  // namespace

bool interpreter_finalizing() noexcept { return python_calls_closed() || runtime_finalizing(); }

void release_ref(PyObject* obj) noexcept {
  if (obj == nullptr) return;
  if (interpreter_finalizing()) return;  // leaked on purpose, see pyref.h
  if (t_lock_depth > 0 && t_module_locks == 0) {
    Py_DECREF(obj);
    return;
  }
  DeferredList& list = deferred();
  try {
    std::lock_guard lock(list.mutex);
    list.objects.push_back(obj);
    list.nonempty.store(true, std::memory_order_release);
  } catch (...) {
    // Out of memory while growing the list: leaking one reference is the only safe choice
    // without the interpreter lock.
  }
}

void drain_deferred_releases() noexcept {
  if (t_lock_depth == 0 || t_module_locks > 0) return;
  DeferredList& list = deferred();
  if (!list.nonempty.load(std::memory_order_acquire)) return;
  if (interpreter_finalizing()) return;
  std::vector<PyObject*> objects;
  {
    std::lock_guard lock(list.mutex);
    objects.swap(list.objects);
    list.nonempty.store(false, std::memory_order_release);
  }
  // Released outside the mutex: a release can run arbitrary Python code (__del__), which may
  // drop further references or call this module, or fork. Each release is a point where the
  // thread comes back into the module: a child forked there on an engine thread ends at once,
  // leaving the rest of the parent's references alone.
  for (PyObject* obj : objects) {
    Py_DECREF(obj);
    end_child_forked_on_engine_thread();
  }
}

void deferred_releases_before_fork() noexcept { (void)deferred(); }

void deferred_releases_after_fork_in_child() noexcept {
  // A parent thread may have held the mutex in the middle of a push at the fork, so neither the
  // mutex nor the vector can be trusted here: both are left behind (the storage is reused without
  // destroying them), and the references they held are leaked in the child on purpose.
  new (&deferred()) DeferredList();
}

void park_thread_forever() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

InterpreterLockHeld::InterpreterLockHeld() noexcept { ++t_lock_depth; }

InterpreterLockHeld::~InterpreterLockHeld() { --t_lock_depth; }

void module_lock_taken() noexcept { ++t_module_locks; }

void module_lock_released() noexcept {
  --t_module_locks;
  drain_deferred_releases();
}

GilRelease::GilRelease() noexcept : depth_(std::exchange(t_lock_depth, 0)), state_(PyEval_SaveThread()) {}

VESK_CATCHES_FORCED_UNWIND GilRelease::~GilRelease() {
  try {
    PyEval_RestoreThread(state_);
  } catch (abi::__forced_unwind&) {
    // The interpreter is finalizing and ended this thread's claim to it; see pyref.h.
    park_thread_forever();
  }
  t_lock_depth = depth_;
}

VESK_CATCHES_FORCED_UNWIND GilEnsure::GilEnsure() noexcept {
  try {
    state_ = PyGILState_Ensure();
  } catch (abi::__forced_unwind&) {
    park_thread_forever();
  }
  ++t_lock_depth;
  drain_deferred_releases();
}

GilEnsure::~GilEnsure() {
  --t_lock_depth;
  // Once the interpreter finalizes, a thread only gets here when CPython is unwinding it from a
  // wait for the lock inside the call: it does not hold the lock, and giving back what it does not
  // hold would abort the process. Finalization cannot begin while this thread holds the lock, so
  // the ordinary way out always gives it back.
  if (runtime_finalizing()) return;
  PyGILState_Release(state_);
}

}  // namespace vesk::py
