#include "engine_shared.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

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
  if (log_failure) return;
  log_failure = error;
  const std::string line = "[vesk] ERROR: stopping engine after durable log append failed: " + error.message() + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void EngineShared::run_locked(const std::shared_ptr<LockedStep>& step, Lane lane) {
  std::unique_lock q(steps_mutex);
  (lane == Lane::Call ? calls : steps).push_back(step);
  while (!step->done) {
    if (serving) {
      // Woken when another thread has run this step, or when it handed the queue on.
      step->cv.wait(q);
      continue;
    }
    serving = true;
    q.unlock();
    serve_steps(step.get(), lane);  // runs this step among the others
    q.lock();
  }
  q.unlock();
  // Taken out of the step, so that the exception dies on this thread: the serving thread may hold
  // the step's last reference, and an exception freed there would race with our reads of it.
  if (std::exception_ptr error = std::exchange(step->error, nullptr)) std::rethrow_exception(error);
}

std::deque<std::shared_ptr<EngineShared::LockedStep>>* EngineShared::next_lane() {
  if (calls.empty()) return steps.empty() ? nullptr : &steps;
  if (steps.empty()) return &calls;
  const bool runs_owed = run_time_owed.count() > 0 && run_steps_since_call < RUN_STEPS_BETWEEN_CALLS;
  return runs_owed ? &steps : &calls;
}

void EngineShared::serve_steps(const LockedStep* own, Lane lane) {
  std::lock_guard lock(mutex);
  // A call serves until its own step is done; a run task a bounded turn more.
  const std::size_t turn = lane == Lane::Run ? LOCKED_STEPS_PER_TURN : 0;
  std::size_t others = 0;
  bool own_done = false;
  std::shared_ptr<LockedStep> finished;  // the step run last, whose owner is still to be told
  for (;;) {
    std::shared_ptr<LockedStep> next;
    std::shared_ptr<LockedStep> successor;  // the owner to take the queue over
    bool is_call = false;
    bool runs_wait = false;  // run steps were queued when the call was taken
    {
      std::lock_guard q(steps_mutex);
      if (finished) finished->done = true;
      // Looked at after every step: a call waits for the step in progress, not for a turn.
      auto* queue = next_lane();
      if (queue && !(own_done && others >= turn)) {
        is_call = queue == &calls;
        runs_wait = is_call && !steps.empty();
        next = std::move(queue->front());
        queue->pop_front();
      } else {
        serving = false;
        if (queue) successor = queue->front();
      }
    }
    // Outside steps_mutex, so that the woken thread does not at once wait for it.
    if (finished && finished.get() != own) finished->cv.notify_one();
    if (!next) {
      if (successor) successor->cv.notify_one();
      return;
    }
    const auto began = std::chrono::steady_clock::now();
    try {
      next->fn(next->ctx);
    } catch (...) {
      // Carried to the step's own thread. Nothing in a step can end its thread (no Python code
      // runs under the engine mutex), so what escapes is always an ordinary exception.
      next->error = std::current_exception();
    }
    const auto held = std::chrono::steady_clock::now() - began;
    if (is_call) {
      // Owed for this call alone: what earlier calls were owed was paid, or cut short by the cap.
      // At least one run step goes before the next call, however short this call was.
      run_time_owed = runs_wait ? std::max<std::chrono::nanoseconds>(held * RUN_TIME_PER_CALL_TIME, std::chrono::nanoseconds{1})
                                : std::chrono::nanoseconds{0};
      run_steps_since_call = 0;
    } else {
      run_time_owed = std::max(run_time_owed - held, std::chrono::nanoseconds{0});
      ++run_steps_since_call;
    }
    if (next.get() == own) {
      own_done = true;
    } else {
      ++others;
    }
    finished = std::move(next);
  }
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
  // The main loop sleeps until the earliest due time: only a new earliest one must wake it (with
  // many timers running, most runs would otherwise cost the loop a needless pass).
  if (heap.push(HeapEntry{spec.id, std::nullopt, **next, 1})) wake->notify_one();
}

}  // namespace vesk
