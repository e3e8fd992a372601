#pragma once
// EngineShared: everything of an engine that changes, behind the engine's one mutex. Shared by
// reference count between the Engine handle, the main loop and every run task, so that a run still
// in progress keeps the state and the log alive after the Engine itself is gone.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <type_traits>

#include "aof.h"
#include "engine_error.h"
#include "event.h"
#include "heap.h"
#include "records.h"
#include "runtime.h"
#include "state.h"

namespace vesk {

// The main loop's wait when the heap is empty.
inline constexpr std::int64_t EMPTY_HEAP_SLEEP_MS = 100;

// How many steps of other runs a run task performs, once its own is done, before it hands the
// queue on and goes back to its own run (see EngineShared::run_locked).
inline constexpr std::size_t LOCKED_STEPS_PER_TURN = 32;

struct EngineShared {
  EngineShared(AofWriter log_writer, EngineState recovered, std::shared_ptr<Notify> wake_notify)
      : log(std::move(log_writer)), state(std::move(recovered)), wake(std::move(wake_notify)) {}

  // The engine mutex. Innermost lock of the system: nothing that takes another lock is called
  // while it is held. It is held across every append and flush, so lines reach the log in the
  // order in which their changes take effect; it is never held across a wait or a handler call.
  std::mutex mutex;

  // ---- guarded by `mutex`
  TimerHeap heap;
  AofWriter log;
  std::uint64_t in_flight = 0;  // run tasks started by the main loop and not yet ended
  bool started = false;
  bool stopped = false;
  // The main loop ends on it; registration, retries and reschedules stop. Written under `mutex`;
  // atomic so that the main loop can look at it between starting two runs without the mutex.
  std::atomic<bool> stop_requested{false};
  bool log_failure_reported = false;  // the error line is printed once per engine
  EngineState state;
  // One reference per timer; a run in progress holds another until it ends. Never erased.
  TimerMap<std::shared_ptr<TimerHandler>> handlers;

  // The Engine's `wake` notification, so that run tasks can wake the main loop. Immutable.
  const std::shared_ptr<Notify> wake;

  // ---- called with `mutex` held

  // Appends the event to the log (written and flushed) and only then applies it. A failed append
  // applies nothing, stops the engine (both stop flags) and prints the error line to standard
  // error; the error is returned.
  Result<void> append_and_apply(Event event);

  // Sets both stop flags and prints the error line, the first time only: the log cannot be
  // appended to any more. Runs in flight whose appends fail after the first report nothing more.
  void stop_after_log_failure(const EngineError& error);

  // Queues the timer's next scheduled run after `after`, unless a stop was requested or a run is
  // queued already (a registration during the run queued it from the newer definition). A schedule
  // that gives no next run, or cannot be evaluated, leaves the timer without one, unreported.
  void reschedule(const TimerSpec& spec, UtcTime after);

  // ---- the locked steps of run tasks

  // One step of a run task that must run with `mutex` held. Shared between the run task and the
  // thread that runs it, so that the runner may wake the owner after letting go of
  // `steps_mutex`: a woken owner then finds that mutex free instead of waking only to wait for
  // it again.
  struct LockedStep {
    void (*fn)(void* ctx) = nullptr;
    void* ctx = nullptr;
    std::exception_ptr error;     // what escaped fn, rethrown on the run task's own thread
    bool done = false;            // guarded by steps_mutex
    std::condition_variable cv;   // done, or the queue is this run task's to serve
  };

  // Runs `step` with `mutex` held, on this thread or on another run task's, and returns once it
  // has run (rethrowing what escaped it). Must be called without `mutex`.
  //
  // When many runs are due at once, their locked steps (each one or two flushed appends) would
  // otherwise pass the mutex from thread to thread, and every pass waits for the next thread to
  // be woken and scheduled while the disk idles. Instead, the run task that takes the mutex runs
  // every step queued meanwhile, in queue order, before it lets go: one thread flushes back to
  // back, and the others only wait for their own step. Once its own step is done it runs at most
  // LOCKED_STEPS_PER_TURN more, then wakes the owner of the next queued step to take over and
  // goes on with its own run, so that no run's function waits long for the others' steps. Each
  // run still calls its function on its own thread, and the steps run under the one engine
  // mutex, so the log's order is still the order in which the changes take effect.
  void run_locked(const std::shared_ptr<LockedStep>& step);

  // Guards `steps`, `serving` and each queued step's `done`. Taken while `mutex` is held (by the
  // run task serving the queue) and without it (by run tasks queueing their steps), never the
  // other way round; nothing else is called while it is held.
  std::mutex steps_mutex;
  std::deque<std::shared_ptr<LockedStep>> steps;  // steps waiting to run, oldest first
  bool serving = false;  // a run task holds (or is about to take) `mutex` to serve `steps`

 private:
  void serve_steps(const LockedStep* own);
};

// Runs `f` as one locked step of a run task (EngineShared::run_locked).
template <class F>
void run_locked(EngineShared& shared, F&& f) {
  using Fn = std::remove_reference_t<F>;
  auto step = std::make_shared<EngineShared::LockedStep>();
  step->fn = [](void* ctx) { (*static_cast<Fn*>(ctx))(); };
  step->ctx = &f;
  shared.run_locked(step);
}

}  // namespace vesk
