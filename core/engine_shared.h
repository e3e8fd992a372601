#pragma once
// EngineShared: everything of an engine that changes, behind the engine's one mutex. Shared by
// reference count between the Engine handle, the main loop and every run task, so that a run still
// in progress keeps the state and the log alive after the Engine itself is gone.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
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

// While both lanes have steps waiting, the run steps are owed this many times the time a call held
// the mutex before the next call may go (so that calls that arrive without pause take at most a
// quarter of the mutex from the runs), but never more than RUN_STEPS_BETWEEN_CALLS of them, so
// that a call's wait stays bounded in steps (see EngineShared::run_locked).
inline constexpr std::int64_t RUN_TIME_PER_CALL_TIME = 3;
inline constexpr std::size_t RUN_STEPS_BETWEEN_CALLS = 8;

struct EngineShared {
  EngineShared(AofWriter log_writer, EngineState recovered, std::shared_ptr<Notify> wake_notify)
      : log(std::move(log_writer)), state(std::move(recovered)), wake(std::move(wake_notify)) {}

  // The engine mutex. Held across every append and flush, so lines reach the log in the order in
  // which their changes take effect; never held across a wait or a handler call. While the engine
  // runs it is taken through the queue of locked steps (run_locked for run tasks, call_locked for
  // everything else), which decides whose turn is next; taking it directly is still correct, only
  // without a place in that queue (a run task's clean-up after an exception, and tests).
  //
  // Lock order, outermost first: the module's own locks, `mutex`, `steps_mutex`, and the
  // notifications' internal locks (`wake` is notified with `mutex` held). Nothing that takes any
  // other lock of the system is called while `mutex` is held.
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
  // The failure that stopped the engine (set once: the first one, whose error line is printed),
  // for the operations that are refused afterwards to say why.
  std::optional<EngineError> log_failure;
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

  // Sets both stop flags, and the first time only keeps the error as `log_failure` and prints the
  // error line: the log cannot be appended to any more. Runs in flight whose appends fail after
  // the first report nothing more.
  void stop_after_log_failure(const EngineError& error);

  // Queues the timer's next scheduled run after `after`, unless a stop was requested or a run is
  // queued already (a registration during the run queued it from the newer definition). A schedule
  // that gives no next run, or cannot be evaluated, leaves the timer without one, unreported.
  void reschedule(const TimerSpec& spec, UtcTime after);

  // ---- the locked steps

  // Who a locked step is for. Run tasks' steps come in bursts (one or two flushed appends each,
  // thousands queued when many runs are due). Every other holder of `mutex` (queries, registration,
  // compaction, start, shutdown, the main loop's pass) is a call: it goes ahead of the backlog of
  // run steps, so that it waits for the step in progress, the calls before it and a bounded
  // number of run steps, never for the whole backlog. The priority is bounded both ways: calls
  // that arrive without pause never keep the runs from the mutex (see run_locked).
  enum class Lane { Run, Call };

  // One step that must run with `mutex` held. Shared between its owner and the thread that runs
  // it, so that the runner may wake the owner after letting go of `steps_mutex`: a woken owner
  // then finds that mutex free instead of waking only to wait for it again.
  struct LockedStep {
    void (*fn)(void* ctx) = nullptr;
    void* ctx = nullptr;
    std::exception_ptr error;     // what escaped fn, rethrown on the owner's own thread
    bool done = false;            // guarded by steps_mutex
    std::condition_variable cv;   // done, or the queue is this owner's to serve
  };

  // Runs `step` with `mutex` held, on this thread or on another's, and returns once it has run
  // (rethrowing what escaped it). Must be called without `mutex`, and never from inside a step.
  //
  // When many runs are due at once, their steps would otherwise pass the mutex from thread to
  // thread, and every pass waits for the next thread to be woken and scheduled while the disk
  // idles. Instead, the thread that takes the mutex runs every step queued meanwhile before it lets
  // go: one thread flushes back to back, and the others only wait for their own step.
  //
  // Each lane is served in queue order. A call goes before the run steps, except that once a call
  // has run while run steps waited, the run steps are owed RUN_TIME_PER_CALL_TIME times its time
  // at the mutex, and the next call waits until that is paid or RUN_STEPS_BETWEEN_CALLS run steps
  // have run, whichever comes first. So a call waits for the step in progress, the calls before it
  // and at most RUN_STEPS_BETWEEN_CALLS run steps for each of them (fewer when the calls are short,
  // one when they take no time); and the runs keep at least three quarters of the mutex, or
  // RUN_STEPS_BETWEEN_CALLS steps per call, however many calls arrive.
  //
  // A run task, once its own step is done, runs at most LOCKED_STEPS_PER_TURN more, then wakes
  // the owner of the next step to take over and goes on with its own run, so that no run's
  // function waits long for the others' steps. A call stops serving as soon as its own step is
  // done. Each run still calls its function on its own thread, and the steps run under the one
  // engine mutex, so the log's order is still the order in which the changes take effect.
  void run_locked(const std::shared_ptr<LockedStep>& step, Lane lane);

  // Guards `steps`, `calls`, `serving` and each queued step's `done`. Taken while `mutex` is held
  // (by the thread serving the queue) and without it (by owners queueing their steps), never the
  // other way round; nothing else is called while it is held.
  std::mutex steps_mutex;
  std::deque<std::shared_ptr<LockedStep>> steps;  // run tasks' steps waiting to run, oldest first
  std::deque<std::shared_ptr<LockedStep>> calls;  // calls waiting to run, oldest first
  bool serving = false;  // a thread holds (or is about to take) `mutex` to serve the queue

 private:
  void serve_steps(const LockedStep* own, Lane lane);
  // The queue whose front runs next (nullptr when both are empty). Called with both mutexes held.
  std::deque<std::shared_ptr<LockedStep>>* next_lane();

  // ---- guarded by `mutex` (only the thread serving the queue touches them)
  // Time the run steps are still owed for the last call, if it ran while run steps waited, and
  // the run steps served since that call; the next call waits while the first is positive and the
  // second below RUN_STEPS_BETWEEN_CALLS.
  std::chrono::nanoseconds run_time_owed{0};
  std::size_t run_steps_since_call = 0;
};

namespace locked_detail {
template <class F>
void run(EngineShared& shared, EngineShared::Lane lane, F& f) {
  auto step = std::make_shared<EngineShared::LockedStep>();
  step->fn = [](void* ctx) { (*static_cast<F*>(ctx))(); };
  // `F` keeps the const of a const callable; the cast back in `fn` restores it.
  step->ctx = const_cast<void*>(static_cast<const void*>(std::addressof(f)));
  shared.run_locked(step, lane);
}
}  // namespace locked_detail

// Runs `f` as one locked step of a run task (EngineShared::run_locked).
template <class F>
void run_locked(EngineShared& shared, F&& f) {
  locked_detail::run(shared, EngineShared::Lane::Run, f);
}

// Runs `f` with the engine mutex held, as a call (EngineShared::run_locked), and returns what it
// returns. Every holder of the mutex outside the run tasks' steps goes through here. `f` may run on
// another thread, the one serving the queue: whatever it must not do there (release a handler,
// whose last reference may run a finalizer) it leaves to the caller, after the return.
template <class F>
auto call_locked(EngineShared& shared, F&& f) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    locked_detail::run(shared, EngineShared::Lane::Call, f);
  } else {
    std::optional<R> out;
    auto keep = [&] { out.emplace(f()); };
    locked_detail::run(shared, EngineShared::Lane::Call, keep);
    return std::move(*out);
  }
}

}  // namespace vesk
