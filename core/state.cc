#include "state.h"

#include <type_traits>
#include <utility>

namespace vesk {

namespace {

// Moves from the event's texts when the caller handed the event over, copies otherwise.
template <class Ev, class T>
decltype(auto) take(T& field) {
  if constexpr (std::is_rvalue_reference_v<Ev&&>) {
    return std::move(field);
  } else {
    return static_cast<const T&>(field);
  }
}

void set_state(EngineState& s, const TimerId& id, TimerState st) { s.states.insert_or_assign(id, st); }

template <class E>
void apply_event(EngineState& s, E&& event) {
  using Ev = E;
  std::visit(
      [&s](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, TimerCreated>) {
          const TimerId id = e.spec.id;
          s.specs.insert_or_assign(id, take<Ev>(e.spec));
          set_state(s, id, TimerState::Orphaned);
        } else if constexpr (std::is_same_v<T, TimerUpdated>) {
          const TimerId id = e.spec.id;
          s.specs.insert_or_assign(id, take<Ev>(e.spec));
        } else if constexpr (std::is_same_v<T, TimerPaused>) {
          set_state(s, e.timer_id, TimerState::Paused);
        } else if constexpr (std::is_same_v<T, TimerResumed>) {
          // Read back during recovery no function is registered yet, so this always orphans there.
          const bool has_fn = s.fn_names.find(e.timer_id) != s.fn_names.end();
          set_state(s, e.timer_id, has_fn ? TimerState::Scheduled : TimerState::Orphaned);
        } else if constexpr (std::is_same_v<T, TimerCancelled>) {
          set_state(s, e.timer_id, TimerState::Cancelled);
        } else if constexpr (std::is_same_v<T, RunDue> || std::is_same_v<T, RunStarted>) {
          set_state(s, e.timer_id, TimerState::Running);
        } else if constexpr (std::is_same_v<T, RunSucceeded>) {
          set_state(s, e.timer_id, TimerState::Scheduled);
          s.last_runs.insert_or_assign(e.timer_id,
                                       LastRunInfo{take<Ev>(e.run_id), e.finished_at, e.duration_ms, "OK"});
          s.pending_retries.erase(e.timer_id);
        } else if constexpr (std::is_same_v<T, RunFailed>) {
          // The state stays Running: the RUN_RETRYING or RUN_DEAD that follows settles it.
          std::string status;
          status.reserve(8 + e.error.size());
          status.append("FAILED: ").append(e.error);
          s.last_runs.insert_or_assign(
              e.timer_id, LastRunInfo{take<Ev>(e.run_id), e.finished_at, std::nullopt, std::move(status)});
        } else if constexpr (std::is_same_v<T, RunRetrying>) {
          set_state(s, e.timer_id, TimerState::Retrying);
          s.pending_retries.insert_or_assign(e.timer_id,
                                             PendingRetry{take<Ev>(e.run_id), e.next_retry_at, e.attempt});
          ++s.retries_7d.try_emplace(e.timer_id, 0u).first->second;
        } else if constexpr (std::is_same_v<T, RunDead>) {
          set_state(s, e.timer_id, TimerState::Dead);
          s.last_runs.insert_or_assign(e.timer_id, LastRunInfo{take<Ev>(e.run_id), e.at, std::nullopt, "DEAD"});
          s.pending_retries.erase(e.timer_id);
        } else {
          static_assert(sizeof(T) == 0, "every event variant needs a row");
        }
      },
      event.v);
}

}  // namespace

void EngineState::apply(const Event& event) { apply_event(*this, event); }

void EngineState::apply(Event&& event) { apply_event(*this, std::move(event)); }

void EngineState::mark_orphaned_at_open() {
  next_runs.clear();
  for (const auto& [id, spec] : specs) states.insert_or_assign(id, TimerState::Orphaned);
}

void EngineState::register_function(std::string_view id, std::string fn_name) {
  auto name = fn_names.find(id);
  if (name != fn_names.end()) {
    name->second = std::move(fn_name);
  } else {
    fn_names.emplace(TimerId(id), std::move(fn_name));
  }
  auto st = states.find(id);
  if (st == states.end()) {
    states.emplace(TimerId(id), TimerState::Scheduled);
  } else if (st->second == TimerState::Orphaned) {
    st->second = TimerState::Scheduled;
  }
}

void EngineState::orphan(std::string_view id) {
  if (auto name = fn_names.find(id); name != fn_names.end()) fn_names.erase(name);
  auto st = states.find(id);
  if (st == states.end()) return;
  switch (st->second) {
    case TimerState::Scheduled:
    case TimerState::Running:
    case TimerState::Retrying:
      st->second = TimerState::Orphaned;
      break;
    case TimerState::Dead:
    case TimerState::Orphaned:
    case TimerState::Paused:
    case TimerState::Cancelled:
      break;
  }
}

std::optional<TimerStatus> EngineState::status(std::string_view id) const {
  const auto st = states.find(id);
  if (st == states.end()) return std::nullopt;
  TimerStatus row;
  row.id = TimerId(id);
  row.state = st->second;
  if (auto fn = fn_names.find(id); fn != fn_names.end()) row.fn_name = fn->second;
  if (auto last = last_runs.find(id); last != last_runs.end()) {
    row.last_run_at = last->second.finished_at;
    row.last_duration_ms = last->second.duration_ms;
    row.last_status = last->second.status;
  }
  if (auto next = next_runs.find(id); next != next_runs.end()) row.next_run_at = next->second;
  if (auto retries = retries_7d.find(id); retries != retries_7d.end()) row.retries_last_7d = retries->second;
  return row;
}

std::vector<TimerStatus> EngineState::all_statuses() const {
  std::vector<TimerStatus> rows;
  rows.reserve(specs.size());
  for (const auto& [id, spec] : specs) {
    if (auto row = status(id)) rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace vesk
