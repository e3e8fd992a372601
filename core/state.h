#pragma once
// EngineState: the engine's in-memory model of every timer it knows, rebuilt from the snapshot and
// the log at open and changed by applying events (after they are durable) and by a few steps that
// write no event. It has no lock of its own: the engine's single mutex guards it, and recovery
// works on its own value before any engine exists.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "event.h"
#include "records.h"
#include "utc_time.h"

namespace vesk {

// Hashes a TimerId, or any text that may be one, so that lookups by std::string_view or a string
// literal build no temporary std::string.
struct TimerIdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
};

// A map keyed by timer id. Its iteration order is unspecified and nothing may rely on it.
template <class V>
using TimerMap = std::unordered_map<TimerId, V, TimerIdHash, std::equal_to<>>;

// The outcome of a timer's last attempt that succeeded or failed, or of its last run that died.
struct LastRunInfo {
  RunId run_id;
  UtcTime finished_at;                       // for a dead run, the RUN_DEAD's `at`
  std::optional<std::uint64_t> duration_ms;  // present only after a success
  std::string status;                        // "OK", "FAILED: {error}" or "DEAD"
  friend bool operator==(const LastRunInfo&, const LastRunInfo&) = default;
};

// The retry that a timer's last failed run is waiting for.
struct PendingRetry {
  RunId run_id;  // the retry keeps the run's id
  UtcTime next_retry_at;
  std::uint32_t attempt = 0;  // the number the retry's attempt will have
  friend bool operator==(const PendingRetry&, const PendingRetry&) = default;
};

// Seven maps keyed by timer id. A timer may have a state without a spec (events for an id whose
// TIMER_CREATED is not in the log); after open every timer with a spec has a state. The value owns
// everything in it.
struct EngineState {
  TimerMap<TimerSpec> specs;
  TimerMap<TimerState> states;
  TimerMap<std::string> fn_names;   // never persisted: empty after every open
  TimerMap<LastRunInfo> last_runs;
  TimerMap<UtcTime> next_runs;      // kept by the engine itself; persisted, yet cleared at open
  TimerMap<std::uint32_t> retries_7d;  // every retry ever applied; never reset, no time window
  TimerMap<PendingRetry> pending_retries;

  // Applies one event. At run time the caller applies it only after the event is durable in the
  // log; recovery applies what it read back, in log order. Never touches next_runs or fn_names.
  // The rvalue form moves the event's texts into the maps (the replay path).
  void apply(const Event& event);
  void apply(Event&& event);

  // Open, right after recovery: nothing is scheduled yet and no function is known, so every
  // timer with a spec becomes Orphaned (whatever it was) and next_runs is emptied. Ids with a
  // state but no spec keep their state.
  void mark_orphaned_at_open();

  // Records the function registered for the timer; an Orphaned timer, or an id without a state,
  // becomes Scheduled. Every other state stays.
  void register_function(std::string_view id, std::string fn_name);

  // A run found no function for the timer: forgets its name, and a Scheduled, Running or Retrying
  // timer becomes Orphaned. An id without a state gets none.
  void orphan(std::string_view id);

  // The status row of one timer, a copy; empty when the id has no state.
  std::optional<TimerStatus> status(std::string_view id) const;
  // The rows of every timer with a spec and a state, in the unspecified order of `specs`.
  std::vector<TimerStatus> all_statuses() const;
};

}  // namespace vesk
