#pragma once
// The JSON forms of the timer records.
//
// Writing: serialize(writer, record) writes a record in the writer's form (compact text, pretty
// text at the writer's depth, or a JSON value); keys in declaration order, an enum's tag first.
// TimerStatus is only ever written, as a JSON value with all eight keys.
//
// Reading: deserialize(source, record) reads a record from JSON text (a TextReader standing before
// the value: the snapshot path) or from a buffered value (a BufSource: the log-line path), by the
// rules of json_decode.h. It returns false with the error in the source's slot. TimerState is read
// from text only. Decoders of records that contain these records call the same overloads with the
// source their helper hands them, so one template body serves both paths.

#include "json_reader.h"
#include "json_value.h"
#include "json_writer.h"
#include "records.h"
#include "utc_time.h"

namespace vesk {

void serialize(json::Writer& w, const TimerSpec& spec);
void serialize(json::Writer& w, const Schedule& schedule);
void serialize(json::Writer& w, const RetryPolicy& retry);
void serialize(json::Writer& w, const BackoffStrategy& backoff);
void serialize(json::Writer& w, TimerState state);
// A time as its time text (format_time) in a JSON string. A time that parse_time would refuse
// (!is_readable_time) is written too, but the writer is marked refused (LogSerialization with
// unreadable_time_message), so that no file ever stores it.
void serialize(json::Writer& w, UtcTime t);
std::string unreadable_time_message(UtcTime t);
// The status row as a JSON value: "id", "state", "fn_name", "last_run_at", "last_duration_ms",
// "last_status", "next_run_at", "retries_last_7d"; an absent optional field is null.
json::Value serialize(const TimerStatus& status);

bool deserialize(json::TextReader& src, TimerSpec& out);
bool deserialize(json::BufSource& src, TimerSpec& out);
bool deserialize(json::TextReader& src, Schedule& out);
bool deserialize(json::BufSource& src, Schedule& out);
bool deserialize(json::TextReader& src, RetryPolicy& out);
bool deserialize(json::BufSource& src, RetryPolicy& out);
bool deserialize(json::TextReader& src, BackoffStrategy& out);
bool deserialize(json::BufSource& src, BackoffStrategy& out);
bool deserialize(json::TextReader& src, TimerState& out);
// A time: a JSON string read by parse_time; its failure text becomes the error.
bool deserialize(json::TextReader& src, UtcTime& out);
bool deserialize(json::BufSource& src, UtcTime& out);

}  // namespace vesk
