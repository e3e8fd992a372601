#pragma once
// The durable changes of the system (Event, eleven variants) and one line of the log (LogEntry).
// Plain values: every event owns its texts and, for the two timer-definition variants, its
// TimerSpec; an entry owns its event. Their JSON forms (defined in event_json.cc) are declared
// with them; callers include the json_*.h headers of the types they use.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "engine_error.h"
#include "records.h"
#include "utc_time.h"

namespace vesk {

namespace json {
class TextReader;
class Value;
class Writer;
struct Error;
}  // namespace json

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

  // Writes the event as an object: "type" first, then the variant's fields in declaration order
  // (a value writer sorts the keys itself). The event's part of both forms of an entry.
  void serialize(json::Writer& w) const;
  // Decodes the value of an entry's "event" member from text: the tag may stand anywhere, so the
  // whole value is read first and the variant built from it after. False once the reader holds
  // the error.
  static bool deserialize(json::TextReader& r, Event& out);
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

  // The compact line text, without a line feed, appended to `out`. Encoding into memory does
  // not fail; a failure would be LogSerialization.
  Result<void> serialize(std::string& out) const;
  // The JSON value form (keys in byte order) for the history query, into `out`.
  Result<void> serialize(json::Value& out) const;
  // Decodes one line (trimmed by the caller). The error is the JSON reader's, with its position.
  // The reader is reused line after line so that a long log decodes without allocating per line.
  static std::expected<LogEntry, json::Error> deserialize(std::string_view line, json::TextReader& reader);
  static std::expected<LogEntry, json::Error> deserialize(std::string_view line);
  // The same, decoding into `out` (whatever it held is replaced; after a failure it holds some
  // valid but unspecified entry). False on failure, with the error in reader.error(). The log
  // reader decodes straight into its result this way, moving no entry.
  static bool deserialize(std::string_view line, json::TextReader& reader, LogEntry& out);
  // The two halves of that decoding, apart for the tests and benchmarks that compare them:
  // - deserialize_fast reads only a line exactly in the writer's form (keys in order, no white
  //   space, texts of printable ASCII without escapes, times as format_time writes them with a
  //   four-digit year) straight from the text; false, without any error, for every other line;
  // - deserialize_general reads every line, with the error and its position in reader.error().
  // Every line that deserialize_fast takes, deserialize_general decodes to the same entry.
  static bool deserialize_fast(std::string_view line, LogEntry& out);
  static bool deserialize_general(std::string_view line, json::TextReader& reader, LogEntry& out);
};

}  // namespace vesk
