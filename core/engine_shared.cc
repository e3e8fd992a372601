#include "engine_shared.h"

#include <cstdio>
#include <string>

#include "schedule.h"

namespace vesk {

Result<void> EngineShared::append_and_apply(Event event) {
  // Applied from a copy kept back, since the append consumes the event: the state must receive
  // exactly what the log holds.
  Event applied = event;
  auto appended = log.append(std::move(event));
  if (!appended) {
    stop_after_log_failure(appended.error());
    return appended;
  }
  state.apply(std::move(applied));
  return {};
}

void EngineShared::stop_after_log_failure(const EngineError& error) {
  // The log can no longer be trusted to receive what the state would show: take no more work.
  stopped = true;
  stop_requested = true;
  // Several runs in flight may each meet the failure; the engine stopped once.
  if (log_failure_reported) return;
  log_failure_reported = true;
  const std::string line = "[vesk] ERROR: stopping engine after durable log append failed: " + error.message() + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void EngineShared::reschedule(const TimerSpec& spec, UtcTime after) {
  if (stop_requested || stopped) return;
  // A registration during the run already queued the next run from the newer definition.
  if (state.next_runs.contains(spec.id)) return;
  const auto next = next_run_after(spec.schedule, after, spec.timezone);
  if (!next || !next->has_value()) {
    // No next run (a one-shot that has passed), or a schedule that cannot be evaluated: the timer
    // simply stays without one; registration already accepted the definition.
    state.next_runs.erase(spec.id);
    return;
  }
  state.next_runs.insert_or_assign(spec.id, **next);
  heap.push(HeapEntry{spec.id, std::nullopt, **next, 1});
  wake->notify_one();
}

}  // namespace vesk
