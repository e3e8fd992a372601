#include "storage.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data_files.h"
#include "json_value.h"
#include "os_fs.h"
#include "snapshot.h"
#include "state_testing.h"
#include "file_testing.h"
#include "temp_dir_testing.h"

namespace vesk {
namespace {

using test_support::expect_same_persisted_state;
using test_support::slurp;
using test_support::spit;
using test_support::TempDir;

const UtcTime T0{1'741'140'000, 0};

Event created(const std::string& id, std::uint64_t every = 60) {
  return Event{TimerCreated{TimerSpec{id, Schedule{Every{every}}, RetryPolicy{}, "UTC", T0}}};
}
Event updated(const std::string& id, std::uint64_t every) {
  return Event{TimerUpdated{TimerSpec{id, Schedule{Every{every}}, RetryPolicy{}, "Europe/Berlin", T0}}};
}
Event due(const std::string& id, const std::string& run) { return Event{RunDue{id, run, T0}}; }
Event succeeded(const std::string& id, const std::string& run, std::uint64_t ms) {
  return Event{RunSucceeded{id, run, UtcTime{T0.seconds + 1, 5}, ms}};
}
Event failed(const std::string& id, const std::string& run) {
  return Event{RunFailed{id, run, UtcTime{T0.seconds + 2, 0}, "boom", 1}};
}
Event retrying(const std::string& id, const std::string& run, std::uint32_t attempt) {
  return Event{RunRetrying{id, run, attempt, UtcTime{T0.seconds + 30, 0}}};
}

// A short, varied history for a few timers, numbered so that every call gives new events.
std::vector<Event> batch(int n) {
  const std::string k = std::to_string(n);
  return {created("a" + k),
          created("b" + k, 5),
          due("a" + k, "run_a" + k),
          succeeded("a" + k, "run_a" + k, 10 + n),
          due("b" + k, "run_b" + k),
          failed("b" + k, "run_b" + k),
          retrying("b" + k, "run_b" + k, 2),
          updated("a" + k, 120)};
}

std::string line_of(const Event& e) {
  std::string out;
  EXPECT_TRUE((LogEntry{1, T0, e}.serialize(out)));
  out.push_back('\n');
  return out;
}

void append_all(const std::string& aof_path, const std::vector<Event>& events) {
  auto w = AofWriter::open(aof_path);
  ASSERT_TRUE(w) << w.error().message();
  for (const auto& e : events) ASSERT_TRUE(w->append(e));
}

std::optional<std::uint64_t> length_of(const std::string& path) {
  auto len = os::file_length(path);
  EXPECT_TRUE(len);
  return len ? *len : std::nullopt;
}

EngineState replay(const std::vector<Event>& events, EngineState s = {}) {
  for (const auto& e : events) s.apply(e);
  return s;
}

EngineState recover_ok(const std::string& dir) {
  auto r = recover_state(dir);
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(*r) : EngineState{};
}

std::uint64_t snapshot_offset(const std::string& dir) {
  auto snap = read_snapshot(data_file_path(dir, SNAPSHOT_FILE_NAME));
  EXPECT_TRUE(snap) << snap.error().message();
  return snap ? snap->last_aof_offset : ~0ull;
}

struct Files {
  std::string dir, aof, old, snapshot;
  explicit Files(const TempDir& t)
      : dir(t.path()),
        aof(data_file_path(t.path(), AOF_FILE_NAME)),
        old(data_file_path(t.path(), AOF_OLD_FILE_NAME)),
        snapshot(data_file_path(t.path(), SNAPSHOT_FILE_NAME)) {}
};

// ---- recovery

TEST(Recovery, EmptyDirectoryGivesEmptyStateAndCreatesTheLog) {
  TempDir t;
  const std::string dir = t.path() + "/data/nested";
  auto r = recover_storage(dir);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->state.specs.empty() && r->state.states.empty());
  EXPECT_FALSE(r->compaction_interrupted);
  EXPECT_EQ(length_of(data_file_path(dir, AOF_FILE_NAME)), 0u);
}

TEST(Recovery, LogOnlyIsReplayedInOrder) {
  TempDir t;
  Files f(t);
  auto events = batch(1);
  events.push_back(created("a1", 999));  // replaces the definition written earlier in the log
  append_all(f.aof, events);
  expect_same_persisted_state(recover_ok(f.dir), replay(events));
  EXPECT_EQ(recover_ok(f.dir).specs.at("a1").schedule, Schedule{Every{999}});
}

TEST(Recovery, SnapshotOffsetSelectsTheLogPart) {
  TempDir t;
  Files f(t);
  const auto first = batch(1), second = batch(2);
  append_all(f.aof, first);
  const std::uint64_t len = *length_of(f.aof);
  const EngineState at_len = replay(first);

  // Offset equal to the length: exactly the snapshot's state.
  ASSERT_TRUE(write_snapshot(f.dir, at_len, len));
  expect_same_persisted_state(recover_ok(f.dir), at_len);

  // Later lines are replayed on top.
  append_all(f.aof, second);
  expect_same_persisted_state(recover_ok(f.dir), replay(second, at_len));

  // Offset 0 replays the whole log on top of the snapshot.
  ASSERT_TRUE(write_snapshot(f.dir, at_len, 0));
  expect_same_persisted_state(recover_ok(f.dir), replay(second, replay(first, at_len)));
}

TEST(Recovery, DamageBeforeTheOffsetIsNeverParsedAndLinesCountFromIt) {
  TempDir t;
  Files f(t);
  const std::string damaged = "this is not json\n{\"v\":1,\n";
  spit(f.aof, damaged + line_of(created("x")) + "\n" + "garbage\n" + line_of(created("y")));
  ASSERT_TRUE(write_snapshot(f.dir, EngineState{}, damaged.size()));
  auto r = recover_state(f.dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::CorruptLogLine);
  EXPECT_EQ(r.error().number, 3u);  // created(x), a blank line, then the garbage
  EXPECT_EQ(r.error().path, f.aof);

  spit(f.aof, damaged + line_of(created("x")));
  const EngineState s = recover_ok(f.dir);
  EXPECT_EQ(s.specs.size(), 1u);
  EXPECT_TRUE(s.specs.contains("x"));
}

TEST(Recovery, RotatedLogReadsOldAfterOffsetThenAllOfTheNewLog) {
  TempDir t;
  Files f(t);
  const auto before = batch(1), after_snapshot = batch(2), in_new = batch(3);
  append_all(f.aof, before);
  const std::uint64_t offset = *length_of(f.aof);
  const EngineState base = replay(before);
  ASSERT_TRUE(write_snapshot(f.dir, base, offset));
  append_all(f.aof, after_snapshot);
  ASSERT_TRUE(os::rename_file(f.aof, f.old));
  append_all(f.aof, {in_new[0]});  // shorter than the offset

  auto r = recover_storage(f.dir);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->compaction_interrupted);
  expect_same_persisted_state(r->state, replay({in_new[0]}, replay(after_snapshot, base)));
}

TEST(Recovery, RotatedOldShorterThanOffsetContributesNothing) {
  TempDir t;
  Files f(t);
  ASSERT_TRUE(write_snapshot(f.dir, replay(batch(1)), 1'000'000));
  spit(f.old, line_of(created("z")));
  append_all(f.aof, {created("n")});
  auto r = recover_storage(f.dir);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->state.specs.contains("z"));
  EXPECT_TRUE(r->state.specs.contains("n"));
}

TEST(Recovery, OffsetBeyondTheLogWithoutOldLogIsRefused) {
  TempDir t;
  Files f(t);
  ASSERT_TRUE(write_snapshot(f.dir, EngineState{}, 4096));
  append_all(f.aof, {created("a")});
  auto r = recover_state(f.dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidSnapshot);
  EXPECT_EQ(r.error().message(), "invalid snapshot: snapshot points to AOF offset 4096, but " + f.aof +
                                     " is shorter and " + f.old + " is missing");
}

// "vesk.aof.old" exists only after a compaction, and a compaction writes the snapshot before it
// sets the log aside: without the snapshot (deleted, or left out of a restore) the log holds only
// what came after it, and replaying the log alone would drop every timer the snapshot held.
TEST(Recovery, AnOldLogWithoutItsSnapshotIsRefusedNamingTheFileToRestore) {
  TempDir t;
  Files f(t);
  append_all(f.aof, batch(1));
  ASSERT_TRUE(compact_storage(f.dir, replay(batch(1))).result);
  append_all(f.aof, batch(2));
  ASSERT_TRUE(os::remove_file(f.snapshot));
  const std::string log = slurp(f.aof), old = slurp(f.old);

  for (int round = 0; round < 2; ++round) {
    auto r = recover_state(f.dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidSnapshot);
    EXPECT_EQ(r.error().message(), "invalid snapshot: " + f.snapshot + " is missing, but " + f.old +
                                       " shows that a compaction wrote it, and " + f.aof +
                                       " holds only what came after it: restore vesk.snapshot from the backup that "
                                       "holds this vesk.aof, or remove vesk.aof.old to open without the timers that "
                                       "the snapshot held");
  }
  // Nothing was written: the files wait for the snapshot as they were.
  EXPECT_EQ(slurp(f.aof), log);
  EXPECT_EQ(slurp(f.old), old);
  EXPECT_EQ(length_of(f.snapshot), std::nullopt);

  // Once it is back, the directory opens with every timer.
  ASSERT_TRUE(write_snapshot(f.dir, replay(batch(1)), 0));
  expect_same_persisted_state(recover_ok(f.dir), replay(batch(2), replay(batch(1))));
}

TEST(Recovery, UnreadableMetadataIsAnErrorNotAbsence) {
  // A symbolic link to itself: its metadata cannot be read (ELOOP), yet the file is not missing.
  // Taking it for absent would rebuild the state from the log alone.
  {
    TempDir t;
    Files f(t);
    append_all(f.aof, batch(1));
    ASSERT_EQ(::symlink(f.snapshot.c_str(), f.snapshot.c_str()), 0);
    auto r = recover_state(f.dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::LogIo);
  }
  {
    TempDir t;
    Files f(t);
    ASSERT_TRUE(write_snapshot(f.dir, replay(batch(1)), 0));
    ASSERT_EQ(::symlink(f.aof.c_str(), f.aof.c_str()), 0);
    auto r = recover_state(f.dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::LogIo);
  }
  {
    TempDir t;
    Files f(t);
    ASSERT_TRUE(write_snapshot(f.dir, EngineState{}, 4096));
    ASSERT_EQ(::symlink(f.old.c_str(), f.old.c_str()), 0);
    auto r = recover_state(f.dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::LogIo);
  }
}

TEST(Recovery, InvalidSnapshotFailsWithNothingApplied) {
  TempDir t;
  Files f(t);
  append_all(f.aof, batch(1));
  spit(f.snapshot, "");
  auto r = recover_state(f.dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidSnapshot);
  EXPECT_EQ(r.error().message().rfind("invalid snapshot: cannot read " + f.snapshot + ": ", 0), 0u)
      << r.error().message();
}

// ---- compaction

TEST(Compaction, RotatesTheLogAndRecoversTheCompactedState) {
  TempDir t;
  Files f(t);
  const auto first = batch(1);
  append_all(f.aof, first);
  const std::string log_text = slurp(f.aof);
  EngineState state = recover_ok(f.dir);
  state.next_runs["a1"] = UtcTime{T0.seconds + 600, 0};  // kept by the engine, not by events
  state.register_function("a1", "job");

  auto out = compact_storage(f.dir, state);
  ASSERT_TRUE(out.result) << out.result.error().message();
  EXPECT_TRUE(out.log_set_aside);
  EXPECT_EQ(length_of(f.aof), 0u);
  EXPECT_EQ(slurp(f.old), log_text);
  EXPECT_EQ(snapshot_offset(f.dir), 0u);
  expect_same_persisted_state(recover_ok(f.dir), state);

  // The engine's new writer appends to the new log; a second compaction replaces the old log.
  auto writer = reopen_log_after_compaction(f.dir, state, true);
  ASSERT_TRUE(writer) << writer.error().message();
  const auto second = batch(2);
  for (const auto& e : second) ASSERT_TRUE(writer->append(e));
  const EngineState later = replay(second, state);
  expect_same_persisted_state(recover_ok(f.dir), later);

  const std::string second_log = slurp(f.aof);
  auto again = compact_storage(f.dir, later);
  ASSERT_TRUE(again.result);
  EXPECT_EQ(slurp(f.old), second_log);
  expect_same_persisted_state(recover_ok(f.dir), later);
}

TEST(Compaction, WithoutALogStillLeavesAnEmptyOneAndKeepsTheOldLog) {
  TempDir t;
  Files f(t);
  spit(f.old, "old bytes\n");
  auto out = compact_storage(f.dir, replay(batch(1)));
  ASSERT_TRUE(out.result) << out.result.error().message();
  EXPECT_EQ(slurp(f.old), "old bytes\n");
  EXPECT_EQ(length_of(f.aof), 0u);
  expect_same_persisted_state(recover_ok(f.dir), replay(batch(1)));
}

TEST(Compaction, UnreadableLogMetadataFailsBeforeAnySnapshot) {
  TempDir t;
  Files f(t);
  ASSERT_EQ(::symlink(f.aof.c_str(), f.aof.c_str()), 0);
  auto out = compact_storage(f.dir, replay(batch(1)));
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().kind, ErrorKind::LogIo);
  EXPECT_FALSE(out.log_set_aside);
  EXPECT_EQ(length_of(f.snapshot), std::nullopt);
}

// A failure before the log is set aside (here the rename onto an "old log" that is a non-empty
// directory) leaves the caller's writer on "vesk.aof", and what it appends next is recovered.
TEST(Compaction, FailureBeforeTheLogIsSetAsideKeepsTheWriter) {
  TempDir t;
  Files f(t);
  auto writer = AofWriter::open(f.aof);
  ASSERT_TRUE(writer);
  const auto first = batch(1);
  for (const auto& e : first) ASSERT_TRUE(writer->append(e));
  ASSERT_TRUE(os::create_dir_all(f.old + "/blocker"));

  auto out = compact_storage(f.dir, replay(first));
  ASSERT_FALSE(out.result);
  EXPECT_FALSE(out.log_set_aside);
  const auto second = batch(2);
  for (const auto& e : second) ASSERT_TRUE(writer->append(e));
  expect_same_persisted_state(recover_ok(f.dir), replay(second, replay(first)));
}

// What a compaction that failed after setting the log aside leaves, for each failing step: the
// snapshot written in step 2 (offset L), the log renamed, and "vesk.aof" missing (step 4), empty
// (steps 5 and 6) or empty with the final snapshot in place (step 7). The engine reopens the log
// through reopen_log_after_compaction; events appended through the new writer, far more bytes
// than L, must all be there at the next recovery.
TEST(Compaction, EventsAppendedAfterAFailureLateInCompactionAreRecovered) {
  enum class Left { LogMissing, LogEmpty, FinalSnapshot };
  for (Left left : {Left::LogMissing, Left::LogEmpty, Left::FinalSnapshot}) {
    SCOPED_TRACE(static_cast<int>(left));
    TempDir t;
    Files f(t);
    auto old_writer = AofWriter::open(f.aof);
    ASSERT_TRUE(old_writer);
    const auto first = batch(1);
    for (const auto& e : first) ASSERT_TRUE(old_writer->append(e));
    const EngineState state = replay(first);
    const std::uint64_t len = *length_of(f.aof);

    ASSERT_TRUE(write_snapshot(f.dir, state, len));
    ASSERT_TRUE(os::rename_file(f.aof, f.old));
    if (left != Left::LogMissing) spit(f.aof, "");
    if (left == Left::FinalSnapshot) {
      ASSERT_TRUE(write_snapshot(f.dir, state, 0));
    }

    auto writer = reopen_log_after_compaction(f.dir, state, false);
    ASSERT_TRUE(writer) << writer.error().message();
    std::vector<Event> more;
    for (int i = 2; i < 6; ++i) {
      for (auto& e : batch(i)) more.push_back(std::move(e));
    }
    for (const auto& e : more) ASSERT_TRUE(writer->append(e));
    ASSERT_GT(*length_of(f.aof), len);

    auto r = recover_storage(f.dir);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->compaction_interrupted);
    expect_same_persisted_state(r->state, replay(more, state));
  }
}

// The crash matrix: the files as a compaction leaves them when it stops after each of its steps,
// or in the middle of writing one of its two snapshots (a partly written "vesk.snapshot.tmp"
// beside the snapshot before it), built directly, for a first compaction (no snapshot and no old
// log before it) and for a later one. Recovery must give the compacted state; after settling
// (where recovery asks for it) and appending more than L bytes, recovery must give that state
// plus the new events, twice.
TEST(Compaction, CrashAfterEveryStepRecoversTheCompactedState) {
  enum class Step { Nothing, Step2Begun, Step2, Step31, Step32, Step45, Step6Begun, Step6to8 };
  const Step steps[] = {Step::Nothing, Step::Step2Begun, Step::Step2,      Step::Step31,
                        Step::Step32,  Step::Step45,     Step::Step6Begun, Step::Step6to8};
  const std::string tmp_name(SNAPSHOT_TMP_FILE_NAME);
  for (const bool first : {true, false}) {
    for (Step step : steps) {
      SCOPED_TRACE(std::string(first ? "first" : "later") + " compaction, step " + std::to_string(static_cast<int>(step)));
      TempDir t;
      Files f(t);
      const std::string tmp = data_file_path(f.dir, tmp_name);
      // A log of L bytes; before a later compaction, an earlier one left a snapshot with offset
      // 0 and an old log.
      const auto a = batch(1), b = batch(2);
      append_all(f.aof, a);
      if (!first) {
        ASSERT_TRUE(compact_storage(f.dir, replay(a)).result);
      }
      append_all(f.aof, b);
      const EngineState compacted = replay(b, replay(a));
      const std::uint64_t len = *length_of(f.aof);
      const auto half_of = [&](std::uint64_t offset) {
        const std::string text = snapshot_text(compacted, offset, T0);
        return text.substr(0, text.size() / 2);
      };

      if (step == Step::Step2Begun) spit(tmp, half_of(len));
      if (step >= Step::Step2) {
        ASSERT_TRUE(write_snapshot(f.dir, compacted, len));
      }
      if (step >= Step::Step31) {
        ASSERT_TRUE(os::remove_file(f.old));
      }
      if (step >= Step::Step32) {
        ASSERT_TRUE(os::rename_file(f.aof, f.old));
      }
      if (step >= Step::Step45) spit(f.aof, "");
      if (step == Step::Step6Begun) spit(tmp, half_of(0));
      if (step >= Step::Step6to8) {
        ASSERT_TRUE(write_snapshot(f.dir, compacted, 0));
      }

      auto r = recover_storage(f.dir);
      ASSERT_TRUE(r) << r.error().message();
      expect_same_persisted_state(r->state, compacted);
      EXPECT_EQ(r->compaction_interrupted, step == Step::Step32 || step == Step::Step45 || step == Step::Step6Begun);
      if (r->compaction_interrupted) {
        ASSERT_TRUE(settle_interrupted_compaction(f.dir, r->state));
        EXPECT_EQ(snapshot_offset(f.dir), 0u);
      }

      std::vector<Event> more;
      for (int i = 3; i < 7; ++i) {
        for (auto& e : batch(i)) more.push_back(std::move(e));
      }
      append_all(f.aof, more);
      ASSERT_GT(*length_of(f.aof), len);
      for (int round = 0; round < 2; ++round) {
        auto again = recover_storage(f.dir);
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_FALSE(again->compaction_interrupted);
        expect_same_persisted_state(again->state, replay(more, compacted));
      }
    }
  }
}

// A torn tail (a crash in the middle of an append) is cut off before a length becomes a
// snapshot offset: the writer would cut it at its first append anyway, and a log shorter than
// the offset would then be taken for a rotated one, or resumed in the middle of a line.
TEST(Compaction, TornTailIsCutBeforeItsLengthBecomesAnOffset) {
  const std::string torn = "{\"v\":1,\"ts\":\"2025";
  {
    TempDir t;
    Files f(t);
    const std::string complete = line_of(created("a")) + line_of(due("a", "run_1"));
    spit(f.aof, complete + torn);
    EngineState state;
    {
      ::testing::internal::CaptureStderr();  // the torn-tail warning
      state = recover_ok(f.dir);
      ::testing::internal::GetCapturedStderr();
    }
    ASSERT_TRUE(compact_storage(f.dir, state).result);
    EXPECT_EQ(slurp(f.old), complete);
  }
  {
    // Settling an interrupted compaction whose new log ends in a torn line.
    TempDir t;
    Files f(t);
    append_all(f.aof, batch(1));
    const EngineState base = replay(batch(1));
    ASSERT_TRUE(write_snapshot(f.dir, base, *length_of(f.aof)));
    ASSERT_TRUE(os::rename_file(f.aof, f.old));
    const std::string complete = line_of(created("n"));
    spit(f.aof, complete + torn);

    ::testing::internal::CaptureStderr();
    auto r = recover_storage(f.dir);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->compaction_interrupted);
    ASSERT_TRUE(settle_interrupted_compaction(f.dir, r->state));
    EXPECT_EQ(snapshot_offset(f.dir), complete.size());

    append_all(f.aof, {due("n", "run_9")});
    auto again = recover_storage(f.dir);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_FALSE(again->compaction_interrupted);
    expect_same_persisted_state(again->state, replay({created("n"), due("n", "run_9")}, base));
  }
}

// An empty data directory path is the current directory (the engine opens one as such): its
// snapshots, compactions and recovery work there like anywhere else.
TEST(Compaction, EmptyDirectoryPathIsTheCurrentDirectory) {
  TempDir t;
  Files f(t);
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(t.path());
  const auto events = batch(1);
  append_all(AOF_FILE_NAME.data(), events);
  const EngineState state = replay(events);
  auto out = compact_storage("", state);
  EXPECT_TRUE(out.result) << out.result.error().message();
  auto recovered = recover_state("");
  std::filesystem::current_path(previous);
  ASSERT_TRUE(recovered) << recovered.error().message();
  expect_same_persisted_state(*recovered, state);
  EXPECT_EQ(length_of(f.aof), 0u);
  EXPECT_EQ(snapshot_offset(f.dir), 0u);
}

// ---- what a failure names

// A directory of exactly `length` bytes under `base`, made of components that each fit a file
// name: with a path limit of 4096 bytes (its NUL included), it decides which of the data files
// can still be named.
std::string dir_of_length(const std::string& base, std::size_t length) {
  std::string dir = base;
  while (length - dir.size() > 400) dir += "/" + std::string(199, 'd');
  const std::size_t rest = length - dir.size();
  dir += "/" + std::string(rest / 2 - 1, 'd');
  dir += "/" + std::string(length - dir.size() - 1, 'd');
  std::filesystem::create_directories(dir);
  return dir;
}

// Restores the file size limit (and SIGXFSZ) that a case lowered.
struct FileSizeLimit {
  explicit FileSizeLimit(rlim_t bytes) {
    previous_handler = ::signal(SIGXFSZ, SIG_IGN);  // past the limit, writes fail with EFBIG
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    const rlimit tight{bytes, previous.rlim_max};
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ::signal(SIGXFSZ, previous_handler);
  }
  rlimit previous{};
  sighandler_t previous_handler;
};

// The operating system's failures in a compaction or a history read are I/O errors that name the
// file they met (a write cut short by the file size limit stands in for a full disk: the same
// failed write).
TEST(StorageErrors, CompactionAndHistoryFailuresNameTheirFile) {
  enum class Op { Compact, History };
  struct Case {
    const char* name;
    Op op;
    // Prepares the data directory (a log with batch(1) in it, unless the case replaces it) and
    // returns the expected message.
    std::function<std::string(std::string& dir)> prepare;
    bool writes_cut_short = false;  // the file size limit is lowered below the snapshot's size
  };
  const Case cases[] = {
      {"temporary snapshot is a directory", Op::Compact,
       [](std::string& dir) {
         std::filesystem::create_directory(dir + "/vesk.snapshot.tmp");
         return "log I/O error: cannot open " + dir + "/vesk.snapshot.tmp: Is a directory";
       }},
      {"old log is a directory that is not empty", Op::Compact,
       [](std::string& dir) {
         std::filesystem::create_directories(dir + "/vesk.aof.old/x");
         return "log I/O error: cannot rename " + dir + "/vesk.aof to " + dir + "/vesk.aof.old: Is a directory";
       }},
      {"temporary snapshot's path too long", Op::Compact,
       [](std::string& dir) {
         dir = dir_of_length(dir, 4080);  // room for "/vesk.aof", not for "/vesk.snapshot.tmp"
         append_all(data_file_path(dir, AOF_FILE_NAME), batch(1));
         return "log I/O error: cannot open " + dir + "/vesk.snapshot.tmp: File name too long";
       }},
      {"disk full while the snapshot is written", Op::Compact,
       [](std::string& dir) { return "log I/O error: cannot write " + dir + "/vesk.snapshot.tmp: File too large"; },
       true},
      {"log is a directory", Op::History,
       [](std::string& dir) {
         dir += "/fresh";
         std::filesystem::create_directories(dir + "/vesk.aof");
         return "log I/O error: cannot open " + dir + "/vesk.aof: Is a directory";
       }},
      {"data directory is a file", Op::History,
       [](std::string& dir) {
         dir += "/plain";
         spit(dir, "x");
         return "log I/O error: cannot create directory " + dir + ": Not a directory";
       }},
      {"log's path too long", Op::History,
       [](std::string& dir) {
         dir = dir_of_length(dir, 4090);  // no room for "/vesk.aof"
         return "log I/O error: cannot open " + dir + "/vesk.aof: File name too long";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    std::string dir = t.path();
    append_all(data_file_path(dir, AOF_FILE_NAME), batch(1));
    const std::string expected = c.prepare(dir);
    Result<void> r;
    if (c.op == Op::Compact) {
      std::optional<FileSizeLimit> limit;
      if (c.writes_cut_short) limit.emplace(100);
      r = compact_storage(dir, replay(batch(1))).result;
    } else {
      auto h = read_history(dir, "a1", std::nullopt);
      if (!h) r = fail(h.error());
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::LogIo);
    EXPECT_EQ(r.error().message(), expected);
  }
}

// ---- history

std::vector<std::string> types_of(const std::vector<json::Value>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) out.push_back(v.find("event")->find("type")->as_string());
  return out;
}

TEST(History, SelectsOneTimerOldestFirstWithLimit) {
  TempDir t;
  Files f(t);
  append_all(f.aof, {created("t"), created("other"), due("t", "run_1"), due("other", "run_2"),
                     succeeded("t", "run_1", 7), updated("t", 30), created("t2")});
  const std::vector<std::string> all = {"TIMER_CREATED", "RUN_DUE", "RUN_SUCCEEDED", "TIMER_UPDATED"};

  struct Case {
    std::optional<std::uint64_t> limit;
    std::vector<std::string> types;
  };
  const Case cases[] = {
      {std::nullopt, all},
      {0, {}},
      {2, {"RUN_SUCCEEDED", "TIMER_UPDATED"}},
      {4, all},
      {100, all},
  };
  for (const auto& c : cases) {
    auto h = read_history(f.dir, "t", c.limit);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(types_of(*h), c.types);
  }

  auto none = read_history(f.dir, "T", std::nullopt);  // byte-for-byte comparison
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(History, EntriesAreValuesWithSortedKeys) {
  TempDir t;
  Files f(t);
  spit(f.aof,
       "{\"v\":1,\"ts\":\"2025-03-05T04:00:00.000731600+02:00\",\"event\":{\"type\":\"RUN_STARTED\",\"timer_id\":"
       "\"nightly_report\",\"run_id\":\"run_01j2k3m4n5p6q7r8s9t0v1w2x3\",\"started_at\":\"2025-03-05T02:00:00."
       "000498100Z\",\"attempt\":1,\"extra\":true}}\n");
  auto h = read_history(f.dir, "nightly_report", std::nullopt);
  ASSERT_TRUE(h) << h.error().message();
  ASSERT_EQ(h->size(), 1u);
  EXPECT_EQ((*h)[0].dump(),
            "{\"event\":{\"attempt\":1,\"run_id\":\"run_01j2k3m4n5p6q7r8s9t0v1w2x3\",\"started_at\":\"2025-03-05T02:"
            "00:00.000498100Z\",\"timer_id\":\"nightly_report\",\"type\":\"RUN_STARTED\"},\"ts\":\"2025-03-05T02:00:"
            "00.000731600Z\",\"v\":1}");
}

TEST(History, CorruptLineOfAnyTimerFailsAndMissingLogIsCreated) {
  TempDir t;
  Files f(t);
  const std::string dir = t.path() + "/fresh";
  auto empty = read_history(dir, "t", std::nullopt);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(length_of(data_file_path(dir, AOF_FILE_NAME)), 0u);

  spit(f.aof, line_of(created("t")) + "not json\n" + line_of(created("u")));
  auto h = read_history(f.dir, "t", std::nullopt);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind, ErrorKind::CorruptLogLine);
  EXPECT_EQ(h.error().number, 2u);
}

// The answer as the history query gave it when it read the whole log first: every entry of the
// file, then this timer's, then the last `limit` of them as values. An error is its message.
std::vector<std::string> history_by_whole_read(const std::string& dir, const std::string& name,
                                               std::optional<std::uint64_t> limit) {
  auto entries = read_aof(data_file_path(dir, AOF_FILE_NAME));
  if (!entries) return {"error: " + entries.error().message()};
  std::vector<std::string> kept;
  for (const auto& e : *entries) {
    if (e.event.timer_id() != name) continue;
    json::Value v;
    EXPECT_TRUE(e.serialize(v));
    kept.push_back(v.dump());
  }
  if (limit && *limit < kept.size()) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(*limit));
  return kept;
}

std::vector<std::string> history_dumps(const std::string& dir, const std::string& name,
                                       std::optional<std::uint64_t> limit) {
  auto h = read_history(dir, name, limit);
  if (!h) return {"error: " + h.error().message()};
  std::vector<std::string> out;
  for (const auto& v : *h) out.push_back(v.dump());
  return out;
}

// A log in which one timer's entries are scattered among those of 3,000 others, with lines of
// every form the reader accepts: the writer's own, and lines that only the general decoder
// takes (white space around, members in another order, a carriage return, a time with an
// offset, an escaped text, an unknown member), plus blank lines.
std::string interleaved_log(const std::string& target) {
  std::string out;
  for (int i = 0; i < 3000; ++i) {
    const std::string other = "timer_" + std::to_string(i);
    out += line_of(i % 2 ? created(other) : due(other, "run_o" + std::to_string(i)));
    if (i % 97 == 0) out += line_of(i % 3 ? due(target, "run_" + std::to_string(i)) : failed(target, "run_x"));
    if (i == 500) out += line_of(created(target));
    if (i == 1500) out += line_of(updated(target, 45));
    if (i == 700) {
      out += "  {\"ts\":\"2025-03-05T04:00:00.5+02:00\",\"event\":{\"timer_id\":\"" + target +
             "\",\"type\":\"RUN_FAILED\",\"run_id\":\"r\\u00e9\",\"finished_at\":\"2025-03-05T02:00:00Z\","
             "\"error\":\"a\\nb \\\"q\\\"\",\"attempt\":2,\"x\":[1]},\"v\":1}  \r\n\n   \n";
    }
    if (i == 2500) out += "\t" + line_of(succeeded(target + "x", "run_near", 1));
  }
  return out;
}

TEST(History, AnswersAsTheWholeReadDidForEveryLimitAndLogShape) {
  TempDir t;
  Files f(t);
  const std::string body = interleaved_log("t");
  const std::string torn = line_of(due("t", "run_torn"));
  const std::string with_corrupt_middle = body.substr(0, body.size() / 2) + "{\"v\":1,\"ts\":3}\n" +
                                          body.substr(body.size() / 2);
  struct Case {
    const char* what;
    std::string log;
    std::size_t expected_entries;  // of timer "t", without a limit; 0 for a failed read
    bool warns;
  };
  const Case cases[] = {
      {"interleaved", body, 34, false},
      {"torn last line", body + torn.substr(0, torn.size() / 2), 34, true},
      {"torn last line after blank lines", body + torn.substr(0, 40) + "\n \n", 34, true},
      {"corrupt line in the middle", with_corrupt_middle, 0, false},
      {"cut line followed by a whole one", body + torn.substr(0, 30) + "\n" + torn, 0, false},
      {"invalid UTF-8 in another timer's line", body + "{\"v\":1,\"x\":\"\xff\"}\n" + torn, 0, false},
      {"plain words as the last line", body + "not json", 0, false},
  };
  const std::optional<std::uint64_t> limits[] = {std::nullopt, 0, 1, 10, 33, 34, 35, UINT64_MAX};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    spit(f.aof, c.log);
    for (const auto& limit : limits) {
      SCOPED_TRACE(limit ? std::to_string(*limit) : "no limit");
      ::testing::internal::CaptureStderr();
      const auto before = history_by_whole_read(f.dir, "t", limit);
      const std::string before_warning = ::testing::internal::GetCapturedStderr();
      ::testing::internal::CaptureStderr();
      const auto now = history_dumps(f.dir, "t", limit);
      const std::string warning = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(now, before);
      EXPECT_EQ(warning, before_warning);
      EXPECT_EQ(!warning.empty(), c.warns) << warning;
      if (c.expected_entries == 0) {
        ASSERT_EQ(now.size(), 1u);
        EXPECT_TRUE(now[0].starts_with("error: ")) << now[0];
      } else if (!limit) {
        EXPECT_EQ(now.size(), c.expected_entries);
      }
    }
  }
}

TEST(History, CorruptLineOfAnotherTimerFailsWithItsNumberAndMessage) {
  TempDir t;
  Files f(t);
  // The corrupt line belongs to another timer and lies among thousands; the message is the
  // reader's own, naming the line as counted in the file.
  std::string log = interleaved_log("t");
  std::size_t lines = static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  log += line_of(created("other")).substr(0, 20) + "}\n" + line_of(due("t", "run_after"));
  spit(f.aof, log);
  auto h = read_history(f.dir, "t", 10);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind, ErrorKind::CorruptLogLine);
  EXPECT_EQ(h.error().number, lines + 1);
  EXPECT_EQ(h.error().message(), "corrupt log line " + std::to_string(lines + 1) + " in " + f.aof +
                                     ": EOF while parsing a string at line 1 column 21");
}

TEST(History, AfterCompactionHoldsOnlyNewEntries) {
  TempDir t;
  Files f(t);
  append_all(f.aof, {created("t"), due("t", "run_1")});
  ASSERT_TRUE(compact_storage(f.dir, recover_ok(f.dir)).result);
  append_all(f.aof, {succeeded("t", "run_1", 3)});
  auto h = read_history(f.dir, "t", std::nullopt);
  ASSERT_TRUE(h);
  EXPECT_EQ(types_of(*h), std::vector<std::string>{"RUN_SUCCEEDED"});
}

}  // namespace
}  // namespace vesk
