#include "engine_shared.h"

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
  if (log_failure_reported) return;
  log_failure_reported = true;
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

void EngineShared::serve_steps(const LockedStep* own, Lane lane) {
  std::lock_guard lock(mutex);
  // A call serves the calls before it and its own step only; a run task a bounded turn more.
  const std::size_t turn = lane == Lane::Run ? LOCKED_STEPS_PER_TURN : 0;
  std::size_t others = 0;
  bool own_done = false;
  std::shared_ptr<LockedStep> finished;  // the step run last, whose owner is still to be told
  for (;;) {
    std::shared_ptr<LockedStep> next;
    std::shared_ptr<LockedStep> successor;  // the owner to take the queue over
    {
      std::lock_guard q(steps_mutex);
      if (finished) finished->done = true;
      // Looked at after every step: a call waits for the step in progress, not for a turn. (A call
      // serving the queue finds its own step among the calls until it is done, so it never
      // takes a run step.)
      auto& queue = !calls.empty() ? calls : steps;
      if (!queue.empty() && !(own_done && others >= turn)) {
        next = std::move(queue.front());
        queue.pop_front();
      } else {
        serving = false;
        if (!queue.empty()) successor = queue.front();
      }
    }
    // Outside steps_mutex, so that the woken thread does not at once wait for it.
    if (finished && finished.get() != own) finished->cv.notify_one();
    if (!next) {
      if (successor) successor->cv.notify_one();
      return;
    }
    try {
      next->fn(next->ctx);
    } catch (...) {
      // Carried to the step's own thread. Nothing in a step can end its thread (no Python code
      // runs under the engine mutex), so what escapes is always an ordinary exception.
      next->error = std::current_exception();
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
  heap.push(HeapEntry{spec.id, std::nullopt, **next, 1});
  wake->notify_one();
}

}  // namespace vesk
