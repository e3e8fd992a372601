#include "pyref.h"

#include <atomic>
#include <chrono>
#include <cxxabi.h>
#include <mutex>
#include <thread>
#include <vector>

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

}  // namespace

void release_ref(PyObject* obj) noexcept {
  if (obj == nullptr) return;
  if (PyGILState_Check()) {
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
  DeferredList& list = deferred();
  if (!list.nonempty.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> objects;
  {
    std::lock_guard lock(list.mutex);
    objects.swap(list.objects);
    list.nonempty.store(false, std::memory_order_release);
  }
  // Released outside the mutex: a release can run arbitrary Python code (__del__), which may
  // drop further references.
  for (PyObject* obj : objects) Py_DECREF(obj);
}

void park_thread_forever() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

void restore_thread(PyThreadState* state) noexcept {
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    // The interpreter is finalizing and ended this thread's claim to it; see pyref.h.
    park_thread_forever();
  }
  drain_deferred_releases();
}

GilEnsure::GilEnsure() noexcept {
  try {
    state_ = PyGILState_Ensure();
  } catch (abi::__forced_unwind&) {
    park_thread_forever();
  }
  drain_deferred_releases();
}

GilEnsure::~GilEnsure() {
  // Without the lock here the thread is being unwound by a finalizing interpreter from inside a
  // Python call; releasing a lock it does not hold would abort the process.
  if (PyGILState_Check()) PyGILState_Release(state_);
}

}  // namespace vesk::py
