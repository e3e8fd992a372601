/*
 * Tests the snapshot module from the outside: the exact pretty text `snapshot_text` produces, the
 * `from_state`/`into_state` round trip, and `write_snapshot` followed by `read_snapshot` on real
 * files in a temporary directory. They also cover the refusals on both sides. Before writing, a
 * time outside the readable years is refused. When reading, the parser's refusals are checked,
 * with their messages and positions. The version checks happen only in `into_state`, after parsing
 * succeeds. The file tests check which files exist afterwards, through `os::file_length`: its
 * value is an empty optional when the file is missing.
 */
#include "snapshot.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data_files.h"
#include "os_fs.h"
#include "state_testing.h"
#include "file_testing.h"
#include "temp_dir_testing.h"

namespace vesk {
namespace {

using test_support::expect_same_persisted_state;
using test_support::slurp;
using test_support::spit;
using test_support::TempDir;

// T1 is one second and 250731900 nanoseconds after T0. Its nanoseconds show up as the nine-digit
// fraction of `created_at` in the expected text, while T0 is written without a fraction.
const UtcTime T0{1'741'140'000, 0};
const UtcTime T1{1'741'140'001, 250'731'900};

// A state that uses every map and every kind of value, including a state without a spec and a
// text that needs escapes.
EngineState rich_state() {
  // Each persisted map gets at least one entry, so the round-trip tests would notice any map that
  // is lost or written under the wrong key.
  EngineState s;
  s.specs["nightly"] = TimerSpec{"nightly", Schedule{Cron{"0 2 * * *"}}, RetryPolicy{}, "Europe/Berlin", T0};
  s.specs["every"] = TimerSpec{"every", Schedule{Every{900}},
                               RetryPolicy{5, BackoffStrategy{Linear{10, 5, 60}}}, "UTC", T1};
  // Both the key and the id contain a quote and a line feed, so escaping is tested both for map
  // keys and for string values.
  s.specs["at \"q\"\n"] = TimerSpec{"at \"q\"\n", Schedule{At{T1}}, RetryPolicy{1, BackoffStrategy{Fixed{3}}}, "UTC", T0};
  // The spec's id differs from its key, and `into_state` compares neither. The round trip must
  // therefore keep the pair exactly as given.
  s.specs["mismatch"] = TimerSpec{"other id", Schedule{After{30, T0}}, RetryPolicy{}, "UTC", T0};
  s.states["nightly"] = TimerState::Scheduled;
  s.states["every"] = TimerState::Retrying;
  s.states["at \"q\"\n"] = TimerState::Dead;
  s.states["mismatch"] = TimerState::Cancelled;
  // "ghost" has a state but no spec, another mismatch that must come back untouched.
  s.states["ghost"] = TimerState::Paused;
  // `fn_names` is not one of the six maps a snapshot holds, so this entry is not written and does
  // not come back from `into_state`.
  s.fn_names["nightly"] = "job";
  s.last_runs["nightly"] = LastRunInfo{"run_01j2k3m4n5p6q7r8s9t0v1w2x3", T1, 1250, "OK"};
  // `duration_ms` is empty, so it is written as null. The status needs escapes for its quote and
  // line feed.
  s.last_runs["every"] = LastRunInfo{"run_2", T0, std::nullopt, "FAILED: upstream \"down\"\n"};
  s.last_runs["at \"q\"\n"] = LastRunInfo{"run_3", T1, std::nullopt, "DEAD"};
  s.next_runs["nightly"] = UtcTime{1'741'140'600, 5};
  // The largest u32 value, checking that `retries_7d` keeps its full range through the text.
  s.retries_7d["every"] = 4'294'967'295u;
  s.pending_retries["every"] = PendingRetry{"run_2", UtcTime{1'741'140'030, 0}, 2};
  return s;
}

// Thirteen lines: the opening brace, the eleven members, and the closing brace followed by the
// final line feed. Each empty map is written as `{}` on its own member line.
TEST(SnapshotText, StateWithoutTimersIsThirteenLines) {
  EXPECT_EQ(snapshot_text(EngineState{}, 42, T1),
            "{\n"
            "  \"v\": 1,\n"
            "  \"format_version\": 1,\n"
            "  \"engine_version\": \"0.1.1\",\n"
            "  \"created_at\": \"2025-03-05T02:00:01.250731900Z\",\n"
            "  \"last_aof_offset\": 42,\n"
            "  \"specs\": {},\n"
            "  \"states\": {},\n"
            "  \"last_runs\": {},\n"
            "  \"next_runs\": {},\n"
            "  \"retries_7d\": {},\n"
            "  \"pending_retries\": {}\n"
            "}\n");
}

// Keys follow the declaration order of each record, not the order of insertion. A default
// RetryPolicy is written in full, showing its defaults of 3 attempts with exponential backoff from
// 30 to 3600 seconds.
TEST(SnapshotText, NestedRecordsArePrettyInDeclarationOrder) {
  EngineState s;
  s.specs["t"] = TimerSpec{"t", Schedule{Every{60}}, RetryPolicy{}, "UTC", T0};
  s.states["t"] = TimerState::Orphaned;
  s.last_runs["t"] = LastRunInfo{"run_1", T0, std::nullopt, "DEAD"};
  s.retries_7d["t"] = 2;
  s.pending_retries["t"] = PendingRetry{"run_1", T0, 3};
  s.next_runs["t"] = T0;
  EXPECT_EQ(snapshot_text(s, 0, T0),
            "{\n"
            "  \"v\": 1,\n"
            "  \"format_version\": 1,\n"
            "  \"engine_version\": \"0.1.1\",\n"
            "  \"created_at\": \"2025-03-05T02:00:00Z\",\n"
            "  \"last_aof_offset\": 0,\n"
            "  \"specs\": {\n"
            "    \"t\": {\n"
            "      \"id\": \"t\",\n"
            "      \"schedule\": {\n"
            "        \"kind\": \"every\",\n"
            "        \"seconds\": 60\n"
            "      },\n"
            "      \"retry\": {\n"
            "        \"max_attempts\": 3,\n"
            "        \"backoff\": {\n"
            "          \"kind\": \"exponential\",\n"
            "          \"base_seconds\": 30,\n"
            "          \"max_seconds\": 3600\n"
            "        }\n"
            "      },\n"
            "      \"timezone\": \"UTC\",\n"
            "      \"created_at\": \"2025-03-05T02:00:00Z\"\n"
            "    }\n"
            "  },\n"
            "  \"states\": {\n"
            "    \"t\": \"Orphaned\"\n"
            "  },\n"
            "  \"last_runs\": {\n"
            "    \"t\": {\n"
            "      \"run_id\": \"run_1\",\n"
            "      \"finished_at\": \"2025-03-05T02:00:00Z\",\n"
            "      \"duration_ms\": null,\n"
            "      \"status\": \"DEAD\"\n"
            "    }\n"
            "  },\n"
            "  \"next_runs\": {\n"
            "    \"t\": \"2025-03-05T02:00:00Z\"\n"
            "  },\n"
            "  \"retries_7d\": {\n"
            "    \"t\": 2\n"
            "  },\n"
            "  \"pending_retries\": {\n"
            "    \"t\": {\n"
            "      \"run_id\": \"run_1\",\n"
            "      \"next_retry_at\": \"2025-03-05T02:00:00Z\",\n"
            "      \"attempt\": 3\n"
            "    }\n"
            "  }\n"
            "}\n");
}

// `from_state` stamps the current time, so `created_at` can only be checked as not earlier than a
// time taken just before the call.
TEST(SnapshotRecord, FromStateCopiesSixMapsAndIntoStateMovesThemBack) {
  const EngineState s = rich_state();
  const UtcTime before = UtcTime::now();
  Snapshot snap = Snapshot::from_state(s, 99);
  EXPECT_EQ(snap.v, 1u);
  EXPECT_EQ(snap.format_version, 1u);
  EXPECT_EQ(snap.engine_version, "0.1.1");
  EXPECT_GE(snap.created_at, before);
  EXPECT_EQ(snap.last_aof_offset, 99u);
  auto back = std::move(snap).into_state();
  ASSERT_TRUE(back);
  expect_same_persisted_state(*back, s);
}

// The target directory two levels below the temporary one does not exist yet. `write_snapshot`
// must create it with its parents.
TEST(SnapshotFile, WriteAndReadBackRoundTrip) {
  TempDir t;
  const std::string dir = t.path() + "/a/b";  // created with its parents
  const EngineState s = rich_state();
  spit(t.path() + "/stale", "");
  ASSERT_TRUE(write_snapshot(dir, s, 987654321));
  auto snap = read_snapshot(data_file_path(dir, SNAPSHOT_FILE_NAME));
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->last_aof_offset, 987654321u);
  EXPECT_EQ(snap->engine_version, "0.1.1");
  auto state = std::move(*snap).into_state();
  ASSERT_TRUE(state) << state.error().message();
  expect_same_persisted_state(*state, s);
  auto tmp = os::file_length(data_file_path(dir, SNAPSHOT_TMP_FILE_NAME));
  ASSERT_TRUE(tmp);
  // After the rename, only "vesk.snapshot" remains and the temporary name is free.
  EXPECT_FALSE(tmp->has_value());  // renamed away
}

TEST(SnapshotFile, EmptyStateRoundTrip) {
  TempDir t;
  ASSERT_TRUE(write_snapshot(t.path(), EngineState{}, 0));
  const std::string text = slurp(data_file_path(t.path(), SNAPSHOT_FILE_NAME));
  // The same thirteen lines as the `snapshot_text` test, now read from disk. This shows that the
  // chunked file writer and its final line feed add nothing more.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13);
  auto snap = read_snapshot(data_file_path(t.path(), SNAPSHOT_FILE_NAME));
  ASSERT_TRUE(snap);
  auto state = std::move(*snap).into_state();
  ASSERT_TRUE(state);
  expect_same_persisted_state(*state, EngineState{});
}

// A leftover temporary file longer than the new text must be truncated when opened. Corrupting it
// after the write shows that `read_snapshot` reads only the path it is given.
TEST(SnapshotFile, LeftoverTemporaryFileIsOverwrittenAndNeverRead) {
  TempDir t;
  const std::string tmp = data_file_path(t.path(), SNAPSHOT_TMP_FILE_NAME);
  spit(tmp, std::string(100000, 'x'));
  ASSERT_TRUE(write_snapshot(t.path(), rich_state(), 7));
  spit(tmp, "{ not a snapshot");
  auto snap = read_snapshot(data_file_path(t.path(), SNAPSHOT_FILE_NAME));
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->last_aof_offset, 7u);
}

// A file that cannot be opened is LogIo, not InvalidSnapshot: the open failure is passed through
// unchanged.
TEST(SnapshotFile, MissingFileIsLogIo) {
  TempDir t;
  auto snap = read_snapshot(data_file_path(t.path(), SNAPSHOT_FILE_NAME));
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().kind, ErrorKind::LogIo);
}

// The directory under the temporary name makes the open fail before anything is written. The final
// file therefore never appears.
TEST(SnapshotFile, WriteFailuresAreLogIo) {
  TempDir t;
  // The temporary file's name is taken by a directory: it cannot be opened for writing.
  ASSERT_TRUE(os::create_dir_all(data_file_path(t.path(), SNAPSHOT_TMP_FILE_NAME)));
  auto r = write_snapshot(t.path(), rich_state(), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::LogIo);
  auto len = os::file_length(data_file_path(t.path(), SNAPSHOT_FILE_NAME));
  ASSERT_TRUE(len);
  EXPECT_FALSE(len->has_value());
}

// Each case starts in a new directory holding a valid snapshot with offset 5. The refused write
// with offset 6 must leave that file byte for byte and create no temporary file. The cases cover
// each place `first_unreadable_time` inspects, on both sides of the readable range.
TEST(SnapshotFile, ATimeThatCouldNotBeReadBackIsRefusedBeforeAnyFileIsTouched) {
  // Each case puts one time just outside the readable years into one place of the state; the
  // write fails with LogSerialization, and the earlier snapshot stays, with no temporary file.
  const UtcTime past_end{MAX_READABLE_TIME.seconds + 1, 0};
  // `before_start` lies in the second before MIN_READABLE_TIME's second; its nanoseconds do not
  // bring it back into range.
  const UtcTime before_start{MIN_READABLE_TIME.seconds - 1, 999'999'999};
  struct Case {
    const char* where;
    std::function<void(EngineState&)> put;
  };
  const Case cases[] = {
      {"next run", [&](EngineState& s) { s.next_runs["nightly"] = past_end; }},
      {"next run before the first year", [&](EngineState& s) { s.next_runs["nightly"] = before_start; }},
      {"pending retry", [&](EngineState& s) { s.pending_retries["every"].next_retry_at = past_end; }},
      {"last run", [&](EngineState& s) { s.last_runs["every"].finished_at = past_end; }},
      {"created_at", [&](EngineState& s) { s.specs["nightly"].created_at = past_end; }},
      {"at", [&](EngineState& s) { s.specs["every"].schedule = Schedule{At{past_end}}; }},
      {"registered_at", [&](EngineState& s) { s.specs["every"].schedule = Schedule{After{1, before_start}}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    TempDir t;
    const std::string path = data_file_path(t.path(), SNAPSHOT_FILE_NAME);
    ASSERT_TRUE(write_snapshot(t.path(), rich_state(), 5));
    const std::string before = slurp(path);
    EngineState s = rich_state();
    c.put(s);
    auto r = write_snapshot(t.path(), s, 6);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::LogSerialization);
    EXPECT_NE(r.error().message().find("that can be read back"), std::string::npos) << r.error().message();
    EXPECT_EQ(slurp(path), before);
    auto tmp = os::file_length(data_file_path(t.path(), SNAPSHOT_TMP_FILE_NAME));
    ASSERT_TRUE(tmp);
    EXPECT_FALSE(tmp->has_value());
  }

  // The first and last readable instants are written and read back.
  TempDir t;
  // The two boundary instants themselves must pass the check and parse back, so the range is
  // inclusive at both ends.
  EngineState s = rich_state();
  s.next_runs["nightly"] = MAX_READABLE_TIME;
  s.next_runs["every"] = MIN_READABLE_TIME;
  ASSERT_TRUE(write_snapshot(t.path(), s, 0));
  auto snap = read_snapshot(data_file_path(t.path(), SNAPSHOT_FILE_NAME));
  ASSERT_TRUE(snap) << snap.error().message();
  auto state = std::move(*snap).into_state();
  ASSERT_TRUE(state) << state.error().message();
  expect_same_persisted_state(*state, s);
}

// ---- reading: the version checks and the refusals

std::string header(const std::string& v, const std::string& format, const std::string& engine = "x") {
  // A record prefix in compact JSON, ending after `last_aof_offset`; MAPS completes it.
  // `created_at` here carries a +02:00 offset, which the reader accepts. The engine version
  // defaults to "x" because any text is accepted there.
  return "{\"v\":" + v + ",\"format_version\":" + format + ",\"engine_version\":\"" + engine + "\",\"created_at\":\"2025-03-05T02:00:00+02:00\",\"last_aof_offset\":5,";
}
// Closes the top-level object, so `header(...) + MAPS` is a whole document.
const std::string MAPS =
    "\"specs\":{},\"states\":{},\"last_runs\":{},\"next_runs\":{},\"retries_7d\":{},\"pending_retries\":{}}";

// Parsing accepts any u8 in both fields; only `into_state` refuses them. In the 0/0 case, `v` is
// compared first, so the snapshot version is the one reported.
TEST(SnapshotRead, VersionChecks) {
  struct Case {
    std::string v, format;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"1", "1", ""},
      {"2", "1", "invalid snapshot: unsupported snapshot version 2"},
      {"1", "2", "invalid snapshot: unsupported storage format version 2"},
      {"0", "0", "invalid snapshot: unsupported snapshot version 0"},
      {"255", "1", "invalid snapshot: unsupported snapshot version 255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v + "/" + c.format);
    auto snap = parse_snapshot(header(c.v, c.format) + MAPS);
    ASSERT_TRUE(snap) << snap.error();
    auto state = std::move(*snap).into_state();
    if (c.error.empty()) {
      EXPECT_TRUE(state);
    } else {
      ASSERT_FALSE(state);
      EXPECT_EQ(state.error().message(), c.error);
    }
  }
}

// The reader accepts members in any order and skips unknown ones of any shape. It also takes the
// positional array form, in declaration order, and white space after the document. Every case
// carries offset 5, which is checked as proof of a full parse.
TEST(SnapshotRead, AcceptedForms) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty engine version", header("1", "1", "") + MAPS},
      {"another engine version", header("1", "1", "7.0") + MAPS},
      {"keys in any order with an unknown one",
       "{\"pending_retries\":{},\"retries_7d\":{},\"extra\":[1,{\"a\":null}],\"next_runs\":{},\"last_runs\":{},"
       "\"states\":{},\"specs\":{},\"last_aof_offset\":5,\"created_at\":\"2025-03-05T02:00:00Z\","
       "\"engine_version\":\"9\",\"format_version\":1,\"v\":1}"},
      {"array form", "[1,1,\"0.1.1\",\"2025-03-05T02:00:00Z\",5,{},{},{},{},{},{}]"},
      {"blank lines after the document", header("1", "1") + MAPS + "\n\n \t\r\n"},
  };
  for (const auto& c : cases) {
    auto snap = parse_snapshot(c.text);
    ASSERT_TRUE(snap) << c.name << ": " << snap.error();
    EXPECT_EQ(snap->last_aof_offset, 5u) << c.name;
  }
}

// Duplicate ids inside one map are not refused: the later value replaces the earlier one. Nested
// records may be objects in any order or arrays. `duration_ms` may be missing, null or the largest
// u64.
TEST(SnapshotRead, NestedRecordsAndDuplicateIds) {
  const std::string text =
      header("1", "1") +
      "\"specs\":{},\"states\":{\"a\":\"Dead\",\"a\":\"Paused\"},"
      "\"last_runs\":{\"a\":{\"run_id\":\"r\",\"finished_at\":\"2025-03-05T02:00:00Z\",\"status\":\"DEAD\"},"
      "\"b\":[\"r2\",\"2025-03-05T02:00:00Z\",null,\"OK\"],"
      "\"c\":{\"status\":\"OK\",\"duration_ms\":18446744073709551615,\"finished_at\":\"2025-03-05T02:00:00Z\","
      "\"run_id\":\"r3\"}},"
      "\"next_runs\":{},\"retries_7d\":{\"a\":1,\"a\":4},"
      "\"pending_retries\":{\"a\":[\"r\",\"2025-03-05T02:00:00Z\",2]}}";
  auto snap = parse_snapshot(text);
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->states.at("a"), TimerState::Paused);  // the later value wins
  EXPECT_EQ(snap->retries_7d.at("a"), 4u);
  EXPECT_EQ(snap->last_runs.at("a").duration_ms, std::nullopt);
  EXPECT_EQ(snap->last_runs.at("b").duration_ms, std::nullopt);
  EXPECT_EQ(snap->last_runs.at("c").duration_ms, 18446744073709551615ull);
  // The text's time parses to T0, and the array form of the pending retry fills `run_id`,
  // `next_retry_at` and `attempt` in that order.
  EXPECT_EQ(snap->pending_retries.at("a"), (PendingRetry{"r", T0, 2}));
}

// The reader's message is followed by its position, so each case checks only that the message
// starts with `message_start`. `rfind` at position 0 tests for that prefix.
TEST(SnapshotRead, Refusals) {
  struct Case {
    const char* name;
    std::string text;
    std::string message_start;  // the reader's message, without its position
  };
  const Case cases[] = {
      {"empty file", "", "EOF while parsing a value"},
      {"only white space", " \n\t\n", "EOF while parsing a value"},
      {"v out of u8", header("256", "1") + MAPS, "invalid value: integer `256`, expected u8"},
      {"v negative", header("-1", "1") + MAPS, "invalid value: integer `-1`, expected u8"},
      {"v fraction", header("1.0", "1") + MAPS, "invalid type: floating point `1.0`, expected u8"},
      {"missing retries_7d",
       header("1", "1") + "\"specs\":{},\"states\":{},\"last_runs\":{},\"next_runs\":{},\"pending_retries\":{}}",
       "missing field `retries_7d`"},
      {"first missing in declaration order", "{\"pending_retries\":{}}", "missing field `v`"},
      {"specs twice", header("1", "1") + "\"specs\":{}," + MAPS, "duplicate field `specs`"},
      {"trailing text", header("1", "1") + MAPS + "\nx", "trailing characters"},
      {"second document", header("1", "1") + MAPS + "{}", "trailing characters"},
      {"not an object", "null", "invalid type: null, expected struct Snapshot"},
      {"short array", "[1,1]", "invalid length 2, expected struct Snapshot with 11 elements"},
      {"attempt beyond u32",
       header("1", "1") +
           "\"specs\":{},\"states\":{},\"last_runs\":{},\"next_runs\":{},\"retries_7d\":{},"
           "\"pending_retries\":{\"a\":{\"run_id\":\"r\",\"next_retry_at\":\"2025-03-05T02:00:00Z\","
           "\"attempt\":4294967296}}}",
       "invalid value: integer `4294967296`, expected u32"},
      {"pending retry without attempt",
       header("1", "1") +
           "\"specs\":{},\"states\":{},\"last_runs\":{},\"next_runs\":{},\"retries_7d\":{},"
           "\"pending_retries\":{\"a\":{\"run_id\":\"r\",\"next_retry_at\":\"2025-03-05T02:00:00Z\"}}}",
       "missing field `attempt`"},
      {"last run without status",
       header("1", "1") +
           "\"specs\":{},\"states\":{},\"last_runs\":{\"a\":{\"run_id\":\"r\",\"finished_at\":\"2025-03-05T02:00:"
           "00Z\"}},\"next_runs\":{},\"retries_7d\":{},\"pending_retries\":{}}",
       "missing field `status`"},
      {"short last run array",
       header("1", "1") +
           "\"specs\":{},\"states\":{},\"last_runs\":{\"a\":[\"r\"]},\"next_runs\":{},\"retries_7d\":{},"
           "\"pending_retries\":{}}",
       "invalid length 1, expected struct LastRunInfoSnapshot with 4 elements"},
      {"retries negative",
       header("1", "1") +
           "\"specs\":{},\"states\":{},\"last_runs\":{},\"next_runs\":{},\"retries_7d\":{\"a\":-1},"
           "\"pending_retries\":{}}",
       "invalid value: integer `-1`, expected u32"},
  };
  // Every case must fail at parse time, before `into_state` would check anything.
  for (const auto& c : cases) {
    auto snap = parse_snapshot(c.text);
    ASSERT_FALSE(snap) << c.name;
    EXPECT_EQ(snap.error().rfind(c.message_start, 0), 0u) << c.name << ": " << snap.error();
  }
}

TEST(SnapshotRead, FileErrorsNameThePathAndThePosition) {
  TempDir t;
  const std::string path = data_file_path(t.path(), SNAPSHOT_FILE_NAME);
  spit(path, "");
  auto snap = read_snapshot(path);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().message(), "invalid snapshot: cannot read " + path + ": EOF while parsing a value at line 1 column 0");

  spit(path, header("1", "1") + MAPS + "\n\nx\n");
  snap = read_snapshot(path);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().message(), "invalid snapshot: cannot read " + path + ": trailing characters at line 3 column 1");
}

}  // namespace
}  // namespace vesk
