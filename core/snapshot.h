#pragma once
// The snapshot file "vesk.snapshot": the engine's state at one moment plus the byte offset in
// "vesk.aof" up to which that state already reflects the log. Compaction writes it (always through
// "vesk.snapshot.tmp", a flush, a rename and a flush of the directory, so that a crash leaves
// either the old file or the new one whole); recovery reads it and replays the log after the
// offset.

#include <cstdint>
#include <string>

#include "engine_error.h"
#include "records.h"
#include "state.h"
#include "utc_time.h"

namespace vesk {

inline constexpr std::uint8_t SNAPSHOT_VERSION = 1;
inline constexpr std::uint8_t STORAGE_FORMAT_VERSION = 1;
inline constexpr const char* ENGINE_VERSION = "0.1.1";

// The saved forms of LastRunInfo and PendingRetry have exactly their fields, so they are the same
// types: turning a snapshot into a state moves its maps over without converting each entry.
using LastRunInfoSnapshot = LastRunInfo;
using PendingRetrySnapshot = PendingRetry;

// The whole content of the file. Owns all its texts and maps.
struct Snapshot {
  std::uint8_t v = SNAPSHOT_VERSION;
  std::uint8_t format_version = STORAGE_FORMAT_VERSION;
  std::string engine_version = ENGINE_VERSION;  // accepted whatever it says; discarded
  UtcTime created_at;                           // discarded when read
  std::uint64_t last_aof_offset = 0;            // where recovery resumes the log
  TimerMap<TimerSpec> specs;
  TimerMap<TimerState> states;
  TimerMap<LastRunInfoSnapshot> last_runs;
  TimerMap<UtcTime> next_runs;
  TimerMap<std::uint32_t> retries_7d;
  TimerMap<PendingRetrySnapshot> pending_retries;

  // A copy of the state's six persisted maps (not fn_names), stamped with the current time.
  static Snapshot from_state(const EngineState& state, std::uint64_t offset);

  // Checks the two version numbers, then moves the maps into a new state with no function names.
  // The caller takes last_aof_offset out first. Nothing else is compared: ids present in one map
  // and not another, or a specs key that differs from its spec's id, are taken as they are.
  Result<EngineState> into_state() &&;
};

// Writes the state as "vesk.snapshot" in `data_dir` (created with its parents when missing),
// through "vesk.snapshot.tmp", with file flush, rename and directory flush. Only reads the state;
// the caller holds the engine mutex so it cannot change meanwhile. LogSerialization, before any
// file is touched, when the state holds a time that could not be read back (outside the years
// -262144 to 262143); LogIo naming the file for every failure of the file system, a write of the
// text included. Until the rename, "vesk.snapshot" stays as it was; a failed directory flush is
// reported although the new file is in place.
Result<void> write_snapshot(const std::string& data_dir, const EngineState& state, std::uint64_t offset);

// Reads and parses the snapshot at `path` (the data directory joined with "vesk.snapshot").
// LogIo when it cannot be opened; InvalidSnapshot "cannot read {path}: {reader's message}" when
// it cannot be read or parsed.
Result<Snapshot> read_snapshot(const std::string& path);

// The file's text: the pretty JSON of the record (keys in declaration order, maps in their
// iteration order) and one final line feed. A state without timers gives thirteen lines.
std::string snapshot_text(const EngineState& state, std::uint64_t offset, UtcTime created_at);

// Parses a whole snapshot text; the error is the reader's message with its position.
std::expected<Snapshot, std::string> parse_snapshot(std::string_view text);

}  // namespace vesk
