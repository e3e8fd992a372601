#pragma once
// EngineShared: everything of an engine that changes, behind the engine's one mutex. Shared by
// reference count between the Engine handle, the main loop and every run task, so that a run still
// in progress keeps the state and the log alive after the Engine itself is gone.

#include <cstdint>
#include <memory>
#include <mutex>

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
  bool stop_requested = false;  // the main loop ends on it; registration, retries, reschedules stop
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
};

}  // namespace vesk
