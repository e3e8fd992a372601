#include "global_state.h"

#include <exception>
#include <new>

#include "pyref.h"

namespace vesk::py {
namespace {

struct Global {
  std::mutex mutex;  // GLOBAL_STATE
  bool poisoned = false;  // guarded by `mutex`
  GlobalState state;  // guarded by `mutex`
};

// Created on first use and never destroyed: it may own threads and the engine, which must not be
// torn down by a static destructor after the interpreter has gone.
Global& global() {
  static Global* g = new Global();
  return *g;
}

}  // namespace

RuntimeHandle::~RuntimeHandle() {
  engine.reset();
  shutdown_tx.close();
  if (runtime_thread && runtime_thread->thread.joinable()) runtime_thread->thread.detach();
  runtime_thread.reset();
  if (ipc_thread && ipc_thread->joinable()) ipc_thread->detach();
  ipc_thread.reset();
}

bool exit_hook_ran() { return global().state.exit_hook_ran.load(); }

void global_state_before_fork() noexcept { (void)global(); }

void global_state_after_fork_in_child() noexcept {
  Global& g = global();
  // The mutex may have been held by a parent thread that does not exist here, and the runtime's
  // engine and threads are the parent's: all are left behind, never unlocked or destroyed. What
  // is kept is plain data, consistent since it only changes under the interpreter lock, which
  // the forking thread holds: the queue (empty once the parent started), the poisoning and the
  // exit hook's mark. Moving the queue neither allocates nor touches a reference count.
  PendingRegistrations pending = std::move(g.state.pending);
  const bool poisoned = g.poisoned;
  const bool hook_ran = g.state.exit_hook_ran.load();
  new (&g) Global();  // reuses the storage without destroying the parent's members
  g.state.pending = std::move(pending);
  g.poisoned = poisoned;
  g.state.exit_hook_ran.store(hook_ran);
}

void raise_poisoned() { PyErr_SetString(PyExc_RuntimeError, "vesk global state lock poisoned"); }

std::optional<GlobalStateLock> GlobalStateLock::acquire() {
  Global& g = global();
  std::unique_lock lock(g.mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    // Somebody holds it: wait without the interpreter lock, which the holder may need.
    GilRelease released;
    lock.lock();
  }
  if (g.poisoned) {
    lock.unlock();
    raise_poisoned();
    return std::nullopt;
  }
  // From here until the mutex is let go, this thread's releases are deferred: a release may run
  // a finalizer that calls the module, which would wait for this very mutex.
  module_lock_taken();
  return GlobalStateLock(&g.state, std::move(lock));
}

GlobalStateLock::GlobalStateLock(GlobalState* state, std::unique_lock<std::mutex> lock)
    : state_(state), lock_(std::move(lock)), uncaught_at_entry_(std::uncaught_exceptions()) {}

GlobalStateLock::GlobalStateLock(GlobalStateLock&& other) noexcept
    : state_(other.state_), lock_(std::move(other.lock_)), uncaught_at_entry_(other.uncaught_at_entry_) {}

GlobalStateLock::~GlobalStateLock() {
  // Leaving through an exception means an internal error in the middle of a change to the state,
  // which may now be inconsistent.
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_entry_) global().poisoned = true;
  unlock();
}

void GlobalStateLock::unlock() {
  if (!lock_.owns_lock()) return;
  lock_.unlock();
  // Releases what this thread dropped while it held the mutex (a replaced function, queued
  // registrations), now that a finalizer may take it.
  module_lock_released();
}

}  // namespace vesk::py
