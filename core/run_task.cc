#include "run_task.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "retry.h"

namespace vesk {
namespace {

// Whole milliseconds from `from` to `to`, rounded toward zero; 0 when `to` is not later. Capped at
// one day, far beyond any wait the loop needs before its next look (and kept in range of the clock).
std::int64_t millis_until(UtcTime from, UtcTime to) {
  if (to <= from) return 0;
  constexpr std::int64_t kCapMs = 24LL * 3600 * 1000;
  const std::int64_t secs = to.seconds - from.seconds;  // >= 0 here; both within ordinary years
  if (secs > kCapMs / 1000) return kCapMs;
  const std::int64_t ns = secs * 1'000'000'000 + static_cast<std::int64_t>(to.nanos) - static_cast<std::int64_t>(from.nanos);
  return ns / 1'000'000;
}

// The run's duration in whole milliseconds, 0 when the clock stepped backwards.
std::uint64_t duration_ms(UtcTime start, UtcTime finish) {
  if (finish <= start) return 0;
  const __int128 ns = static_cast<__int128>(finish.seconds - start.seconds) * 1'000'000'000 +
                      static_cast<std::int64_t>(finish.nanos) - static_cast<std::int64_t>(start.nanos);
  return static_cast<std::uint64_t>(ns / 1'000'000);
}

// `finish` plus `delay` seconds, or nothing when that lies beyond MAX_RETRY_TIME.
std::optional<UtcTime> retry_time(UtcTime finish, std::uint64_t delay) {
  if (finish > MAX_RETRY_TIME) return std::nullopt;
  const std::uint64_t room = static_cast<std::uint64_t>(MAX_RETRY_TIME.seconds - finish.seconds);
  if (delay > room) return std::nullopt;
  UtcTime at{finish.seconds + static_cast<std::int64_t>(delay), finish.nanos};
  if (at > MAX_RETRY_TIME) return std::nullopt;
  return at;
}

enum class Outcome { Success, Failure, Orphaned };

// A run that began (its RUN_DUE applied) and then lost its log to a failed append can never
// record its end: the engine has stopped, and no later event of this run will be written. Left
// alone, the timer's row would say "running" for as long as the process lives. It is orphaned
// instead, which is what the next open shows too: no run of it happens until its function is
// registered with a new engine.
void end_cut_off_run(EngineShared& shared, const TimerId& id) { shared.state.orphan(id); }

// Lowers in_flight and signals idle when the run task ends, however it ends (an exception from an
// allocation included), so a shutdown never waits for a run that is gone.
class InFlightRelease {
 public:
  InFlightRelease(const std::shared_ptr<EngineShared>& shared, const std::shared_ptr<Notify>& idle)
      : shared_(shared), idle_(idle) {}
  // Called with the mutex held, for the normal end.
  void release_locked() {
    if (shared_->in_flight > 0) --shared_->in_flight;
    released_ = true;
  }
  ~InFlightRelease() {
    if (!released_) {
      // Taken directly, without a place in the queue of locked steps: this is the way out after
      // an exception (an allocation that failed), and queueing a step would allocate again.
      std::lock_guard lock(shared_->mutex);
      if (shared_->in_flight > 0) --shared_->in_flight;
    }
    // Outside the mutex: the shutdown registered as a waiter before it read the count.
    idle_->notify_all();
  }

 private:
  const std::shared_ptr<EngineShared>& shared_;
  const std::shared_ptr<Notify>& idle_;
  bool released_ = false;
};

}  // namespace

void scheduler_loop(std::shared_ptr<EngineShared> shared, std::shared_ptr<Notify> idle, std::shared_ptr<Notify> wake,
                    Runtime& runtime) {
  for (;;) {
    std::vector<HeapEntry> due;
    std::optional<UtcTime> next_due;
    // A call, not a run step: the loop's pass goes ahead of the run tasks' backlog, so that runs
    // that fall due meanwhile are handed out on time, and a stop is seen at once.
    const bool ends = call_locked(*shared, [&] {
      if (shared->stop_requested || runtime.cancelled()) {
        // A shutdown may be waiting for the count to reach 0 with nothing left to signal it.
        if (shared->in_flight == 0) idle->notify_all();
        return true;
      }
      due = shared->heap.pop_due(UtcTime::now());
      next_due = shared->heap.peek_due_at();
      // The whole pass is counted at once: taking the mutex again for every entry would make the
      // loop wait behind the run tasks' appends once per run, and starve the disk of runs.
      shared->in_flight += due.size();
      return false;
    });
    if (ends) return;

    // Drops `n` counted entries that will not run, and wakes a shutdown waiting for the count.
    const auto uncount = [&](std::size_t n) {
      call_locked(*shared, [&] { shared->in_flight -= std::min<std::uint64_t>(n, shared->in_flight); });
      idle->notify_all();
    };
    for (std::size_t i = 0; i < due.size(); ++i) {
      // Entries not yet started when a stop arrives are dropped unrecorded.
      if (shared->stop_requested) {
        uncount(due.size() - i);
        break;
      }
      const bool queued = runtime.pool().submit(
          [shared, idle, e = std::move(due[i])]() mutable { run_due_timer(shared, idle, std::move(e)); });
      // No thread could run it: the run never began, so it wrote nothing; only undo the count.
      if (!queued) uncount(1);
    }

    const std::int64_t wait_ms = next_due ? millis_until(UtcTime::now(), *next_due) : EMPTY_HEAP_SLEEP_MS;
    // A push since the heap was read left a permit (notify-one), which ends this wait at once.
    wake->wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms));
  }
}

void run_due_timer(const std::shared_ptr<EngineShared>& shared, const std::shared_ptr<Notify>& idle, HeapEntry entry) {
  InFlightRelease release(shared, idle);
  const TimerId& id = entry.timer_id;

  // ---- phase 1, under the mutex (a locked step, EngineShared::run_locked): the run is recorded
  // as begun before the function is called. A new run id is drawn before: nothing sees it until
  // RUN_DUE, and drawing it (the system's random source) need not hold up the other runs' appends.
  const RunId run_id = entry.run_id ? *entry.run_id : new_run_id();
  UtcTime start;
  std::shared_ptr<TimerHandler> handler;
  std::optional<TimerSpec> spec;
  bool began = false;
  run_locked(*shared, [&] {
    // A run that has not begun when a stop is asked for never begins, like the due entries the
    // main loop has not handed out yet: when more runs are due than the log can record, they would
    // otherwise keep the shutdown waiting for as long as the backlog lasts. Nothing records it,
    // and the timer keeps its next run (or its retry) for the next start.
    if (shared->stop_requested || shared->stopped) {
      release.release_locked();
      return;
    }
    start = UtcTime::now();
    shared->state.next_runs.erase(id);
    if (!shared->append_and_apply(Event{RunDue{id, run_id, entry.due_at}})) {
      release.release_locked();
      return;
    }
    if (!shared->append_and_apply(Event{RunStarted{id, run_id, start, entry.attempt}})) {
      end_cut_off_run(*shared, id);
      release.release_locked();
      return;
    }
    if (const auto h = shared->handlers.find(id); h != shared->handlers.end()) handler = h->second;
    if (const auto s = shared->state.specs.find(id); s != shared->state.specs.end()) spec = s->second;
    if (!spec) {
      // Cannot happen through registration, which stores the TimerSpec before it queues a run. Without
      // a definition there is nothing to decide a retry or a next run from: the run stops here.
      release.release_locked();
      return;
    }
    began = true;
  });
  if (!began) return;

  // ---- phase 2, without the mutex: the function may block for as long as it likes.
  Outcome outcome = Outcome::Success;
  std::string error;
  if (!handler) {
    outcome = Outcome::Orphaned;
    error = "function not registered (orphaned)";
  } else {
    auto result = run_guarded([&] { return handler->invoke(id, run_id); });
    if (!result) {
      outcome = Outcome::Failure;
      error = "task panicked: " + result.error();
    } else if (!*result) {
      outcome = Outcome::Failure;
      error = std::move(result->error());
    }
    handler.reset();  // the run's reference ends with the call
  }

  // ---- phase 3, under the mutex (a locked step): the outcome, and the retry or next run it leads to.
  run_locked(*shared, [&] {
    const UtcTime finish = UtcTime::now();
    bool logged = true;  // false once an append of this phase failed
    switch (outcome) {
      case Outcome::Success:
        logged = static_cast<bool>(shared->append_and_apply(Event{RunSucceeded{id, run_id, finish, duration_ms(start, finish)}}));
        if (logged) shared->reschedule(*spec, finish);
        break;
      case Outcome::Orphaned:
        // No event: the timer waits for its function to be registered again.
        shared->state.orphan(id);
        break;
      case Outcome::Failure: {
        const auto pending = shared->state.pending_retries.find(id);
        const std::uint32_t attempt = pending != shared->state.pending_retries.end() ? pending->second.attempt : 1;
        if (!shared->append_and_apply(Event{RunFailed{id, run_id, finish, error, attempt}})) {
          logged = false;
          break;
        }
        std::optional<UtcTime> retry_at;
        if (attempt < spec->retry.max_attempts) {
          // A retry due beyond the last time the log can carry would make the log unreadable: such
          // a run is given up instead, exactly as when its attempts are used up.
          retry_at = retry_time(finish, delay_seconds(spec->retry.backoff, attempt));
        }
        if (retry_at) {
          const std::uint32_t next_attempt = attempt + 1;
          logged = static_cast<bool>(shared->append_and_apply(Event{RunRetrying{id, run_id, next_attempt, *retry_at}}));
          if (logged && !shared->stop_requested && !shared->stopped) {
            if (shared->heap.push(HeapEntry{id, run_id, *retry_at, next_attempt})) shared->wake->notify_one();
          }
        } else {
          logged = static_cast<bool>(shared->append_and_apply(Event{RunDead{id, run_id, finish}}));
          const bool repeats = std::holds_alternative<Cron>(spec->schedule.v) || std::holds_alternative<Every>(spec->schedule.v);
          if (logged && repeats) shared->reschedule(*spec, finish);
        }
        break;
      }
    }
    if (!logged) end_cut_off_run(*shared, id);
    release.release_locked();
  });
}

}  // namespace vesk
