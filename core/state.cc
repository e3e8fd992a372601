/*
 * Turns the engine's events into per-timer records and answers status queries from them.
 * apply_event sends each event variant to one branch that writes a few parts of the timer's
 * record. It copies or moves the event's texts depending on which apply overload received it.
 * register_function, orphan and mark_orphaned_at_open change states without an event, and each of
 * them erases a record that it leaves with no part. status and all_statuses build TimerStatus rows
 * through row_of, which expects the record to have a state.
 */
#include "state.h"

#include <type_traits>
#include <utility>

namespace vesk {

namespace {

// Moves from the event's texts when the caller handed the event over, copies otherwise.
template <class Ev, class T>
decltype(auto) take(T& field) {
  // Ev is what apply_event deduced: a plain Event only for the rvalue overload, so only the replay
  // path moves; the const overload deduces const Event& and copies.
  if constexpr (std::is_rvalue_reference_v<Ev&&>) {
    return std::move(field);
  } else {
    // For a const field T is itself const, so this yields a const reference and the assignment at
    // the call site copies.
    return static_cast<const T&>(field);
  }
}

}  // namespace

// Each event names one timer: its record is looked up once, and created when the event sets a
// part of it (every event but TIMER_UPDATED and RUN_FAILED writes a state).
template <class E>
void EngineState::apply_event(E&& event) {
  using Ev = E;
  // The lambda takes auto&, so e is const exactly when the event came by const reference, which is
  // what lets take move from it otherwise.
  std::visit(
      [this](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, TimerCreated>) {
          TimerRecord& r = records_[e.spec.id];
          r.spec = take<Ev>(e.spec);
          r.state = TimerState::Orphaned;
        } else if constexpr (std::is_same_v<T, TimerUpdated>) {
          records_[e.spec.id].spec = take<Ev>(e.spec);
        } else if constexpr (std::is_same_v<T, TimerPaused>) {
          records_[e.timer_id].state = TimerState::Paused;
        } else if constexpr (std::is_same_v<T, TimerResumed>) {
          // Read back during recovery no function is registered yet, so this always orphans there.
          TimerRecord& r = records_[e.timer_id];
          r.state = r.fn_name ? TimerState::Scheduled : TimerState::Orphaned;
        } else if constexpr (std::is_same_v<T, TimerCancelled>) {
          records_[e.timer_id].state = TimerState::Cancelled;
        } else if constexpr (std::is_same_v<T, RunDue> || std::is_same_v<T, RunStarted>) {
          records_[e.timer_id].state = TimerState::Running;
        } else if constexpr (std::is_same_v<T, RunSucceeded>) {
          TimerRecord& r = records_[e.timer_id];
          r.state = TimerState::Scheduled;
          // A success is the only outcome that records a duration, and it drops any pending retry
          // because the run is settled.
          r.last_run = LastRunInfo{take<Ev>(e.run_id), e.finished_at, e.duration_ms, "OK"};
          r.pending_retry.reset();
        } else if constexpr (std::is_same_v<T, RunFailed>) {
          // The state stays Running: the RUN_RETRYING or RUN_DEAD that follows settles it.
          std::string status;
          // "FAILED: " is 8 characters, so error "boom" builds "FAILED: boom" (12) in one
          // allocation; an empty error leaves just "FAILED: ".
          status.reserve(8 + e.error.size());
          status.append("FAILED: ").append(e.error);
          records_[e.timer_id].last_run = LastRunInfo{take<Ev>(e.run_id), e.finished_at, std::nullopt, std::move(status)};
        } else if constexpr (std::is_same_v<T, RunRetrying>) {
          TimerRecord& r = records_[e.timer_id];
          r.state = TimerState::Retrying;
          r.pending_retry = PendingRetry{take<Ev>(e.run_id), e.next_retry_at, e.attempt};
          // The first retry turns an absent count into 1; nothing here ever lowers it.
          r.retries_7d = r.retries_7d.value_or(0) + 1;
        } else if constexpr (std::is_same_v<T, RunDead>) {
          TimerRecord& r = records_[e.timer_id];
          r.state = TimerState::Dead;
          // A dead run takes RUN_DEAD's at as its finish time and has no duration.
          r.last_run = LastRunInfo{take<Ev>(e.run_id), e.at, std::nullopt, "DEAD"};
          r.pending_retry.reset();
        } else {
          // The condition depends on T, so it fails only if some variant alternative reaches this
          // branch: a new event type will not compile until it gets a row.
          static_assert(sizeof(T) == 0, "every event variant needs a row");
        }
      },
      event.v);
}

void EngineState::apply(const Event& event) { apply_event(event); }

void EngineState::apply(Event&& event) { apply_event(std::move(event)); }

void EngineState::mark_orphaned_at_open() {
  // erase returns the following iterator, so each pass advances through erase or std::next, never
  // both.
  for (auto it = records_.begin(); it != records_.end();) {
    TimerRecord& r = it->second;
    r.next_run.reset();
    if (r.spec) r.state = TimerState::Orphaned;
    // A record that held only a next run, such as an id with no spec and no state, is empty after
    // the reset and is dropped.
    it = r.empty() ? records_.erase(it) : std::next(it);
  }
}

void EngineState::register_function(std::string_view id, std::string fn_name) {
  auto it = records_.find(id);
  // The TimerId key is built only for a new id; the lookup itself uses the string_view.
  if (it == records_.end()) it = records_.emplace(TimerId(id), TimerRecord{}).first;
  TimerRecord& r = it->second;
  r.fn_name = std::move(fn_name);
  // Running, Retrying, Paused, Dead and Cancelled keep their state; only the name changes.
  if (!r.state || *r.state == TimerState::Orphaned) r.state = TimerState::Scheduled;
}

void EngineState::orphan(std::string_view id) {
  auto it = records_.find(id);
  if (it == records_.end()) return;
  TimerRecord& r = it->second;
  r.fn_name.reset();
  // A stateless record may have held only the function name; once that is reset it is empty, so it
  // is erased.
  if (!r.state) {
    if (r.empty()) records_.erase(it);
    return;
  }
  // Every enumerator is listed with no default, so a compiler switch warning can point here when a
  // state is added.
  switch (*r.state) {
    case TimerState::Scheduled:
    case TimerState::Running:
    case TimerState::Retrying:
      r.state = TimerState::Orphaned;
      break;
    case TimerState::Dead:
    case TimerState::Orphaned:
    case TimerState::Paused:
    case TimerState::Cancelled:
      break;
  }
}

namespace {

TimerStatus row_of(const TimerId& id, const TimerRecord& r) {
  TimerStatus row;
  row.id = id;
  // Dereferenced unchecked: both callers skip records without a state.
  row.state = *r.state;
  row.fn_name = r.fn_name;
  if (r.last_run) {
    row.last_run_at = r.last_run->finished_at;
    row.last_duration_ms = r.last_run->duration_ms;
    row.last_status = r.last_run->status;
  }
  row.next_run_at = r.next_run;
  // A timer that never retried reports 0 rather than an absent count.
  row.retries_last_7d = r.retries_7d.value_or(0);
  return row;
}

}  // namespace

std::optional<TimerStatus> EngineState::status(std::string_view id) const {
  const auto it = records_.find(id);
  // A record with a spec but no state, such as one that was only updated, gives no row.
  if (it == records_.end() || !it->second.state) return std::nullopt;
  return row_of(it->first, it->second);
}

std::vector<TimerStatus> EngineState::all_statuses() const {
  std::vector<TimerStatus> rows;
  // The record count bounds the rows from above, since some records lack a spec or a state.
  rows.reserve(records_.size());
  for (const auto& [id, r] : records_) {
    if (r.spec && r.state) rows.push_back(row_of(id, r));
  }
  return rows;
}

}  // namespace vesk
