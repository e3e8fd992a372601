#pragma once
// The three operations on a data directory's storage files: rebuilding the state at open
// (snapshot, then the log after the snapshot's offset), compaction (a fresh snapshot and a rotated
// log) and one timer's history read from the log.
//
// The offset rule that ties them together: a snapshot's last_aof_offset counts bytes of the file
// that was "vesk.aof" when the snapshot was written. Every function here keeps it true, including
// after a compaction that stopped half-way (see settle_interrupted_compaction and
// reopen_log_after_compaction).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "aof.h"
#include "engine_error.h"
#include "json_value.h"
#include "state.h"

namespace vesk {

// What recovery rebuilt, and whether the storage must be settled before the first append.
struct Recovery {
  EngineState state;
  // The snapshot's offset counts bytes of "vesk.aof.old" while "vesk.aof" is a newer log: a
  // compaction stopped after it set the log aside and before its final snapshot. Left so, appends
  // to "vesk.aof" would one day make it long enough for the offset to be resumed in the wrong
  // file; settle_interrupted_compaction must run before anything is appended.
  bool compaction_interrupted = false;
};

// Rebuilds the state from "vesk.snapshot" (when present) and the log after its offset; when the
// offset is beyond the end of "vesk.aof", from "vesk.aof.old" after the offset and then all of
// "vesk.aof". Every file is read whole before any event is applied, so an error applies nothing.
// Writes nothing except an empty "vesk.aof" when it is missing. InvalidSnapshot, naming the file
// to restore, when "vesk.aof.old" is there without "vesk.snapshot": only a compaction makes the
// old log, and it writes the snapshot first, so the snapshot was lost and the log alone lacks the
// timers it held. Only "not found" counts as a
// missing snapshot or log: any other failure to read their metadata is LogIo, since rebuilding
// from the wrong files would lose events for good at the next compaction.
Result<Recovery> recover_storage(const std::string& data_dir);

// recover_storage without the settling flag.
Result<EngineState> recover_state(const std::string& data_dir);

// Finishes an interrupted compaction: writes `state` (as recovered) as the snapshot, with the
// current length of "vesk.aof" as its offset, and flushes the directory. Engine::open calls it when
// recovery reported compaction_interrupted, after the log's torn tail (if any) is cut and before
// the first append. "vesk.aof" is empty in every case this system produces, so the offset is 0.
Result<void> settle_interrupted_compaction(const std::string& data_dir, const EngineState& state);

// How far a compaction got, for the caller's log writer.
struct CompactionOutcome {
  Result<void> result;
  // "vesk.aof" was renamed to "vesk.aof.old": the caller's writer now appends to the set-aside
  // file, which the next recovery may not read, so the caller must call
  // reopen_log_after_compaction and use the writer it returns, or stop appending altogether.
  bool log_set_aside = false;
};

// Writes a snapshot of `state` (only read) with the log's length as offset, sets "vesk.aof" aside
// as "vesk.aof.old", starts an empty "vesk.aof" and writes the snapshot again with offset 0. The
// caller holds the engine mutex throughout, so no event is appended between the steps. A failed
// step is reported unchanged and nothing is undone; every state the files can be left in (after a
// failure or a crash) recovers to `state`.
CompactionOutcome compact_storage(const std::string& data_dir, const EngineState& state);

// After a compaction that set the log aside: opens "vesk.aof" for appending. When the compaction
// failed, it first settles the storage (as settle_interrupted_compaction), so that the snapshot's
// offset counts bytes of the file that the new writer appends to. When this fails, the caller
// must append nothing more (its old writer feeds a file that recovery may not read) and stop as
// after a failed append; the next open then settles the storage.
Result<AofWriter> reopen_log_after_compaction(const std::string& data_dir, const EngineState& state,
                                              bool compaction_succeeded);

// The log entries of one timer (its TIMER_CREATED and TIMER_UPDATED by the TimerSpec's id, every other
// event by timer_id, compared byte for byte), oldest first, as JSON values. With a limit n, only
// the last n of them. Creates "vesk.aof" (and the directory) when missing; a corrupt line of any
// timer fails the whole read. Takes no engine lock. The log is read as a stream: besides what it
// returns, the read holds one buffer (AOF_SHORT_READ_CHUNK_BYTES, more only for a longer line)
// and one decoded entry, however long the log.
Result<std::vector<json::Value>> read_history(const std::string& data_dir, const std::string& name,
                                              std::optional<std::uint64_t> limit);

}  // namespace vesk
