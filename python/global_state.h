#pragma once
// The module's only process-wide state, GlobalState, behind the mutex GLOBAL_STATE, and the rule
// by which every module function takes it.
//
// Lock order: GLOBAL_STATE, then the interpreter lock, then the engine mutex. A thread never waits
// for GLOBAL_STATE while it holds the interpreter lock (it releases the lock, waits, and takes it
// back), so a holder of GLOBAL_STATE may release and retake the interpreter lock freely, as
// `start` does around Engine::open, while other Python threads queue up for GLOBAL_STATE.
//
// No Python code of the caller's runs while GLOBAL_STATE is held: such code (an argument's
// conversion, an import hook, a finalizer set off by a collection in either) may call the module,
// and would wait for the mutex its own thread holds. So every argument and default is turned into
// C++ values before the mutex is taken, and releases are deferred while it is held (below).

#include <Python.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "channel.h"
#include "ipc_server.h"
#include "registration.h"

namespace vesk {
class Engine;
}

namespace vesk::py {

// A content-free message on the shutdown channel.
struct ShutdownMessage {};
using ShutdownChannel = Channel<ShutdownMessage>;

// The runtime thread and whether its body ended with an exception (reported by shutdown as a
// panic of the thread).
struct RuntimeThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> panicked;
};

// What a started module keeps. Released field by field in declaration order; threads that were
// never joined are detached then (a joinable std::thread must not be destroyed).
struct RuntimeHandle {
  std::shared_ptr<Engine> engine;
  ShutdownChannel::Sender shutdown_tx;
  std::optional<RuntimeThread> runtime_thread;
  std::optional<IpcServer> ipc_thread;        // the control server; emptied once stopped

  RuntimeHandle() = default;
  RuntimeHandle(RuntimeHandle&&) noexcept = default;
  RuntimeHandle& operator=(RuntimeHandle&&) noexcept = default;
  ~RuntimeHandle();
};

struct GlobalState {
  std::optional<RuntimeHandle> runtime;  // present means "started"
  PendingRegistrations pending;  // queued by schedule() while not started: the latest of each name
  // Set by the exit hook, under GLOBAL_STATE, when it takes the runtime out: no engine may start
  // after it, since nothing would stop it before the interpreter finalizes. Never cleared. Atomic
  // so that astart can refuse at once without taking the mutex; start reads it under the mutex.
  std::atomic<bool> exit_hook_ran{false};
};

// GLOBAL_STATE held by scope. Taking it follows the rule above; a holder that leaves through a C++
// exception (an internal error) poisons the mutex, and every later taker gets RuntimeError
// "vesk global state lock poisoned". References that the holder drops meanwhile are released only
// once the mutex is let go (pyref.h: module_lock_taken), since releasing one may run a finalizer
// that calls the module.
class GlobalStateLock {
 public:
  // Takes GLOBAL_STATE; the caller holds the interpreter lock, and holds it again on return.
  // Empty with RuntimeError set when the mutex is poisoned.
  static std::optional<GlobalStateLock> acquire();

  GlobalStateLock(GlobalStateLock&& other) noexcept;
  GlobalStateLock& operator=(GlobalStateLock&&) = delete;
  ~GlobalStateLock();

  GlobalState& operator*() const { return *state_; }
  GlobalState* operator->() const { return state_; }

  // Releases GLOBAL_STATE before the end of the scope.
  void unlock();

 private:
  GlobalStateLock(GlobalState* state, std::unique_lock<std::mutex> lock);
  GlobalState* state_;
  std::unique_lock<std::mutex> lock_;
  int uncaught_at_entry_;
};

// Raises RuntimeError "vesk global state lock poisoned".
void raise_poisoned();

// Whether the exit hook has run (read without GLOBAL_STATE; see GlobalState::exit_hook_ran).
bool exit_hook_ran();

// ---- fork (see fork.h)
// Creates the state if it does not exist yet, so that the child never has to.
void global_state_before_fork() noexcept;
// In a forked child: a fresh, unlocked GLOBAL_STATE without the parent's runtime (see fork.h).
void global_state_after_fork_in_child() noexcept;

}  // namespace vesk::py
