#pragma once
// The timer records: a timer's definition (TimerSpec with its Schedule, RetryPolicy and
// BackoffStrategy), its lifecycle state and its status row. Plain values that own their texts.
// Their JSON forms are declared in records_json.h.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "utc_time.h"

namespace vesk {

using TimerId = std::string;
using RunId = std::string;

inline constexpr const char* DEFAULT_TIMEZONE = "UTC";
inline constexpr std::uint32_t DEFAULT_MAX_ATTEMPTS = 3;
inline constexpr std::uint64_t DEFAULT_BACKOFF_BASE_SECONDS = 30;
inline constexpr std::uint64_t DEFAULT_BACKOFF_MAX_SECONDS = 3600;

// ---- Schedule: tagged by "kind" ("cron", "every", "at", "after"), variants in this order.
struct Cron {
  std::string expr;
  friend bool operator==(const Cron&, const Cron&) = default;
};
struct Every {
  std::uint64_t seconds = 0;
  friend bool operator==(const Every&, const Every&) = default;
};
struct At {
  UtcTime at;
  friend bool operator==(const At&, const At&) = default;
};
struct After {
  std::uint64_t seconds = 0;
  UtcTime registered_at;
  friend bool operator==(const After&, const After&) = default;
};

struct Schedule {
  std::variant<Cron, Every, At, After> v;
  friend bool operator==(const Schedule&, const Schedule&) = default;
  // next_run_after: see schedule.h.
};

// ---- BackoffStrategy: tagged by "kind" ("fixed", "exponential", "linear").
struct Fixed {
  std::uint64_t seconds = 0;
  friend bool operator==(const Fixed&, const Fixed&) = default;
};
struct Exponential {
  std::uint64_t base_seconds = 0;
  std::uint64_t max_seconds = 0;
  friend bool operator==(const Exponential&, const Exponential&) = default;
};
struct Linear {
  std::uint64_t base_seconds = 0;
  std::uint64_t step_seconds = 0;
  std::uint64_t max_seconds = 0;
  friend bool operator==(const Linear&, const Linear&) = default;
};

struct BackoffStrategy {
  std::variant<Fixed, Exponential, Linear> v;
  friend bool operator==(const BackoffStrategy&, const BackoffStrategy&) = default;
  // delay_seconds: see retry.h.
};

struct RetryPolicy {
  std::uint32_t max_attempts = DEFAULT_MAX_ATTEMPTS;
  BackoffStrategy backoff{Exponential{DEFAULT_BACKOFF_BASE_SECONDS, DEFAULT_BACKOFF_MAX_SECONDS}};
  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

// The definition of one timer. Equality compares all five fields (texts byte for byte, times to
// the nanosecond); registration writes an update only when the stored spec differs by it.
struct TimerSpec {
  TimerId id;
  Schedule schedule;
  RetryPolicy retry;
  std::string timezone;
  UtcTime created_at;

  friend bool operator==(const TimerSpec&, const TimerSpec&) = default;
  TimerSpec clone() const { return *this; }  // deep copy: every field owns its data
};

enum class TimerState : std::uint8_t { Scheduled, Running, Retrying, Dead, Orphaned, Paused, Cancelled };
const char* timer_state_name(TimerState s);  // "Scheduled", ...

// The status row of one timer (built by the engine, written only as a JSON value).
struct TimerStatus {
  TimerId id;
  TimerState state = TimerState::Scheduled;
  std::optional<std::string> fn_name;
  std::optional<UtcTime> last_run_at;
  std::optional<std::uint64_t> last_duration_ms;
  std::optional<std::string> last_status;
  std::optional<UtcTime> next_run_at;
  std::uint32_t retries_last_7d = 0;
};

}  // namespace vesk
