#include "storage.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "data_files.h"
#include "os_fs.h"
#include "snapshot.h"

namespace vesk {

namespace {

struct Paths {
  std::string aof, aof_old, snapshot;
  explicit Paths(const std::string& dir)
      : aof(data_file_path(dir, AOF_FILE_NAME)),
        aof_old(data_file_path(dir, AOF_OLD_FILE_NAME)),
        snapshot(data_file_path(dir, SNAPSHOT_FILE_NAME)) {}
};

// Applies the entries one behind the reading: each entry's timer is looked up only after the next
// line is decoded, so the index entry fetched when it arrived is in the cache by then.
struct Replay {
  EngineState& state;
  std::optional<Event> pending;

  static void take(void* self, LogEntry&& entry) {
    auto& r = *static_cast<Replay*>(self);
    r.state.prefetch(entry.event.timer_id());
    if (r.pending) r.state.apply(std::move(*r.pending));
    r.pending = std::move(entry.event);
  }
  void finish() {
    if (pending) state.apply(std::move(*pending));
  }
};

// Opens the log (creating it empty when missing) and applies its entries from `offset` to
// `state` as they are decoded; the writer is closed again before returning. The state being
// rebuilt belongs to recovery alone and is dropped on any error, so applying while reading leaves
// nothing applied on failure, as if every file had been read first, without holding a large
// log's entries all at once.
Result<void> replay_log(const std::string& path, std::uint64_t offset, EngineState& state) {
  auto writer = AofWriter::open(path);
  if (!writer) return fail(std::move(writer.error()));
  Replay replay{state, std::nullopt};
  auto r = read_aof_each(path, offset, Replay::take, &replay);
  replay.finish();
  return r;
}

// The entries of one timer as the log is read, and with a limit only the last `limit` of them: a
// ring in which each new entry replaces the oldest once it is full. What the history query holds
// is thus what it returns, whatever the log's length; the other timers' entries are decoded into
// the reader's one reused entry and go no further.
struct HistoryPick {
  const std::string& name;
  std::optional<std::uint64_t> limit;
  std::vector<LogEntry> kept;
  std::size_t oldest = 0;  // index of the oldest kept entry once the ring is full

  static void take(void* self, LogEntry&& entry) {
    auto& p = *static_cast<HistoryPick*>(self);
    if (entry.event.timer_id() != p.name) return;
    if (!p.limit || p.kept.size() < *p.limit) {
      p.kept.push_back(std::move(entry));
    } else if (*p.limit > 0) {
      p.kept[p.oldest] = std::move(entry);
      p.oldest = (p.oldest + 1) % p.kept.size();
    }
  }
};

// The length of "vesk.aof" to record as a snapshot offset: 0 when the log does not exist (and
// `create` is false), otherwise its length once a torn tail is cut off. Left in place, the torn
// bytes would be cut by the first append after the snapshot, leaving the log shorter than the
// offset. Any failure other than "not found" is an error: taking an unreadable log for an empty
// one would record an offset that does not count its bytes.
Result<std::uint64_t> log_length_for_offset(const std::string& path, bool create) {
  if (!create) {
    auto exists = os::file_length(path);
    if (!exists) return fail(std::move(exists.error()));
    if (!exists->has_value()) return 0;
  }
  auto writer = AofWriter::open(path);
  if (!writer) return fail(std::move(writer.error()));
  if (auto r = writer->cut_torn_tail(); !r) return fail(std::move(r.error()));
  auto len = os::file_length(path);
  if (!len) return fail(std::move(len.error()));
  return len->value_or(0);
}

}  // namespace

Result<Recovery> recover_storage(const std::string& data_dir) {
  const Paths paths(data_dir);
  auto snapshot_len = os::file_length(paths.snapshot);
  if (!snapshot_len) return fail(std::move(snapshot_len.error()));

  Recovery out;
  if (!snapshot_len->has_value()) {
    // "vesk.aof.old" exists only after a compaction, which writes the snapshot before it sets the
    // log aside and never removes it: with an old log and no snapshot, the snapshot was lost
    // (deleted, or left out of a restore), and the log alone would give a state without every
    // timer it held. Refused, naming what to restore; removing the old log is the way to accept
    // the loss.
    auto old_len = os::file_length(paths.aof_old);
    if (!old_len) return fail(std::move(old_len.error()));
    if (old_len->has_value()) {
      return fail(EngineError::invalid_snapshot(
          paths.snapshot + " is missing, but " + paths.aof_old + " shows that a compaction wrote it, and " +
          paths.aof + " holds only what came after it: restore " + std::string(SNAPSHOT_FILE_NAME) +
          " from the backup that holds this " + std::string(AOF_FILE_NAME) + ", or remove " +
          std::string(AOF_OLD_FILE_NAME) + " to open without the timers that the snapshot held"));
    }
    // No compaction has run yet: the whole state is in the log.
    if (auto r = replay_log(paths.aof, 0, out.state); !r) return fail(std::move(r.error()));
    return out;
  }

  auto snapshot = read_snapshot(paths.snapshot);
  if (!snapshot) return fail(std::move(snapshot.error()));
  const std::uint64_t offset = snapshot->last_aof_offset;
  auto state = std::move(*snapshot).into_state();
  if (!state) return fail(std::move(state.error()));
  out.state = std::move(*state);

  auto aof_len = os::file_length(paths.aof);
  if (!aof_len) return fail(std::move(aof_len.error()));

  if (offset <= aof_len->value_or(0)) {
    if (auto r = replay_log(paths.aof, offset, out.state); !r) return fail(std::move(r.error()));
    return out;
  }

  // A compaction set the log aside after writing this snapshot and stopped before the snapshot
  // with offset 0: the offset counts bytes of "vesk.aof.old", and "vesk.aof" holds only what came
  // after it.
  auto old_len = os::file_length(paths.aof_old);
  if (!old_len) return fail(std::move(old_len.error()));
  if (!old_len->has_value()) {
    return fail(EngineError::invalid_snapshot("snapshot points to AOF offset " + std::to_string(offset) + ", but " +
                                              paths.aof + " is shorter and " + paths.aof_old + " is missing"));
  }
  if (auto r = replay_log(paths.aof_old, offset, out.state); !r) return fail(std::move(r.error()));
  if (auto r = replay_log(paths.aof, 0, out.state); !r) return fail(std::move(r.error()));
  out.compaction_interrupted = true;
  return out;
}

Result<EngineState> recover_state(const std::string& data_dir) {
  auto recovered = recover_storage(data_dir);
  if (!recovered) return fail(std::move(recovered.error()));
  return std::move(recovered->state);
}

Result<void> settle_interrupted_compaction(const std::string& data_dir, const EngineState& state) {
  const Paths paths(data_dir);
  // The state covers every line of "vesk.aof" that decoded, so its length (without a torn tail)
  // is the offset that resumes after them. write_snapshot flushes the directory after the rename.
  auto len = log_length_for_offset(paths.aof, true);
  if (!len) return fail(std::move(len.error()));
  return write_snapshot(data_dir, state, *len);
}

CompactionOutcome compact_storage(const std::string& data_dir, const EngineState& state) {
  const Paths paths(data_dir);
  CompactionOutcome out{{}, false};
  auto failed = [&out](EngineError e) {
    out.result = fail(std::move(e));
    return std::move(out);
  };

  // 1-2. A snapshot that covers the whole log as it is: recovery from it replays nothing.
  auto len = log_length_for_offset(paths.aof, false);
  if (!len) return failed(std::move(len.error()));
  if (auto r = write_snapshot(data_dir, state, *len); !r) return failed(std::move(r.error()));

  // 3. Set the log aside. Looked up again, since a history reader may have created a missing log.
  auto exists = os::file_length(paths.aof);
  if (!exists) return failed(std::move(exists.error()));
  if (exists->has_value()) {
    // The previous old log is no longer needed by any snapshot; a failure here is harmless
    // because the rename below replaces it anyway.
    (void)os::remove_file(paths.aof_old);
    if (auto r = os::rename_file(paths.aof, paths.aof_old); !r) return failed(std::move(r.error()));
  }
  // From here on the caller's writer no longer appends to "vesk.aof" (renamed, or already gone).
  out.log_set_aside = true;

  // 4-5. The new, empty log; its handle stays open until the end.
  auto fresh = os::open_write_truncate(paths.aof);
  if (!fresh) return failed(std::move(fresh.error()));
  if (auto r = os::fsync_file(*fresh); !r) return failed(std::move(r.error()));

  // 6-7. The same state with offset 0, so that the offset counts bytes of the new log.
  if (auto r = write_snapshot(data_dir, state, 0); !r) return failed(std::move(r.error()));
  if (auto r = os::fsync_dir(data_dir_itself(data_dir)); !r) return failed(std::move(r.error()));
  return out;
}

Result<AofWriter> reopen_log_after_compaction(const std::string& data_dir, const EngineState& state,
                                              bool compaction_succeeded) {
  const Paths paths(data_dir);
  auto writer = AofWriter::open(paths.aof);
  if (!writer) return fail(std::move(writer.error()));
  if (!compaction_succeeded) {
    // The snapshot on disk may still count bytes of "vesk.aof.old" (or its final write may not be
    // durable): replace it with one whose offset counts the log that the new writer feeds.
    if (auto r = settle_interrupted_compaction(data_dir, state); !r) return fail(std::move(r.error()));
  }
  return writer;
}

Result<std::vector<json::Value>> read_history(const std::string& data_dir, const std::string& name,
                                              std::optional<std::uint64_t> limit) {
  const Paths paths(data_dir);
  auto writer = AofWriter::open(paths.aof);
  if (!writer) return fail(std::move(writer.error()));
  // Every line is decoded and judged as recovery does, but only this timer's entries are kept.
  HistoryPick pick{name, limit, {}, 0};
  if (auto r = read_aof_each(paths.aof, 0, HistoryPick::take, &pick, AOF_SHORT_READ_CHUNK_BYTES); !r) {
    return fail(std::move(r.error()));
  }

  std::vector<json::Value> values;
  values.reserve(pick.kept.size());
  // Oldest first: once the ring has wrapped, its oldest entry is the one the next would replace.
  for (std::size_t i = 0; i < pick.kept.size(); ++i) {
    const LogEntry& entry = pick.kept[(pick.oldest + i) % pick.kept.size()];
    json::Value value;
    if (auto r = entry.serialize(value); !r) return fail(std::move(r.error()));
    values.push_back(std::move(value));
  }
  return values;
}

}  // namespace vesk
