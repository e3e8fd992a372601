#pragma once
// The durable changes of the system (Event, eleven variants) and one line of the log (LogEntry).
// Plain values: every event owns its texts and, for the two timer-definition variants, its
// TimerSpec; an entry owns its event. Their JSON forms are declared in event_json.h.

#include <cstdint>
#include <string>
#include <variant>

#include "records.h"
#include "utc_time.h"

namespace vesk {

// Every entry that this system writes carries this format number; readers never compare it.
inline constexpr std::uint8_t LOG_ENTRY_VERSION = 1;

struct TimerCreated {
  TimerSpec spec;
  friend bool operator==(const TimerCreated&, const TimerCreated&) = default;
};
struct TimerUpdated {
  TimerSpec spec;
  friend bool operator==(const TimerUpdated&, const TimerUpdated&) = default;
};
struct TimerPaused {
  TimerId timer_id;
  UtcTime at;
  friend bool operator==(const TimerPaused&, const TimerPaused&) = default;
};
struct TimerResumed {
  TimerId timer_id;
  UtcTime at;
  friend bool operator==(const TimerResumed&, const TimerResumed&) = default;
};
struct TimerCancelled {
  TimerId timer_id;
  UtcTime at;
  friend bool operator==(const TimerCancelled&, const TimerCancelled&) = default;
};
struct RunDue {
  TimerId timer_id;
  RunId run_id;
  UtcTime scheduled_at;  // the timer's next-run time, or the retry's next_retry_at
  friend bool operator==(const RunDue&, const RunDue&) = default;
};
struct RunStarted {
  TimerId timer_id;
  RunId run_id;
  UtcTime started_at;
  std::uint32_t attempt = 0;  // counted from 1
  friend bool operator==(const RunStarted&, const RunStarted&) = default;
};
struct RunSucceeded {
  TimerId timer_id;
  RunId run_id;
  UtcTime finished_at;
  std::uint64_t duration_ms = 0;
  friend bool operator==(const RunSucceeded&, const RunSucceeded&) = default;
};
struct RunFailed {
  TimerId timer_id;
  RunId run_id;
  UtcTime finished_at;
  std::string error;          // may be empty
  std::uint32_t attempt = 0;  // the attempt that failed
  friend bool operator==(const RunFailed&, const RunFailed&) = default;
};
struct RunRetrying {
  TimerId timer_id;
  RunId run_id;
  std::uint32_t attempt = 0;  // the attempt that will run next
  UtcTime next_retry_at;
  friend bool operator==(const RunRetrying&, const RunRetrying&) = default;
};
struct RunDead {
  TimerId timer_id;
  RunId run_id;
  UtcTime at;  // the finished_at of the last failed attempt
  friend bool operator==(const RunDead&, const RunDead&) = default;
};

// Alternatives in declaration order: index() is the variant number, and the order in which the
// decoder lists the tag texts.
struct Event {
  std::variant<TimerCreated, TimerUpdated, TimerPaused, TimerResumed, TimerCancelled, RunDue,
               RunStarted, RunSucceeded, RunFailed, RunRetrying, RunDead>
      v;
  friend bool operator==(const Event&, const Event&) = default;

  // The tag text of the variant held, e.g. "RUN_DUE".
  const char* type_name() const;
  // The timer that the event concerns: spec.id for the two timer-definition variants, timer_id
  // for every other. The reference lives as long as the event.
  const TimerId& timer_id() const;
};

// The tag texts, indexed like Event::v.
inline constexpr const char* EVENT_TYPE_NAMES[] = {
    "TIMER_CREATED", "TIMER_UPDATED", "TIMER_PAUSED", "TIMER_RESUMED",  "TIMER_CANCELLED", "RUN_DUE",
    "RUN_STARTED",   "RUN_SUCCEEDED", "RUN_FAILED",   "RUN_RETRYING",   "RUN_DEAD",
};
inline constexpr std::size_t EVENT_VARIANT_COUNT = 11;

// One line of "vesk.aof".
struct LogEntry {
  std::uint8_t v = LOG_ENTRY_VERSION;
  UtcTime ts;  // taken by the append just before it encodes the entry
  Event event;
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

}  // namespace vesk
