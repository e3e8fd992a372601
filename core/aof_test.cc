#include "aof.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os_fs.h"
#include "file_testing.h"
#include "fork_testing.h"
#include "temp_dir_testing.h"

namespace vesk {
namespace {

using test_support::slurp;
using test_support::spit;
using test_support::TempDir;

Event run_succeeded(const std::string& timer, std::uint64_t ms = 1250) {
  return Event{RunSucceeded{timer, "run_01j2k3m4n5p6q7r8s9t0v1w2x3", UtcTime{1741140001, 250731900}, ms}};
}

Event run_failed(const std::string& timer, const std::string& error) {
  return Event{RunFailed{timer, "run_01j2m7qz4k8c3v9t6w1x5r2p0n", UtcTime{1741226402, 104968300}, error, 1}};
}

// The compact line of an entry, with its line feed.
std::string line_of(const Event& e, UtcTime ts = UtcTime{1741140001, 250800400}) {
  std::string out;
  EXPECT_TRUE((LogEntry{1, ts, e}.serialize(out)));
  out.push_back('\n');
  return out;
}

// Runs `read`, returning its result and what it wrote to standard error.
template <class F>
auto with_stderr(F read, std::string* err) {
  ::testing::internal::CaptureStderr();
  auto r = read();
  *err = ::testing::internal::GetCapturedStderr();
  return r;
}

std::vector<std::string> timers_of(const std::vector<LogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.event.timer_id());
  return out;
}

TEST(AofWriter, OpenCreatesDirectoriesAndKeepsExistingContent) {
  TempDir dir;
  const std::string path = dir.file("a/b/vesk.aof");
  {
    auto w = AofWriter::open(path);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->path(), path);
  }
  auto len = os::file_length(path);
  ASSERT_TRUE(len && *len);
  EXPECT_EQ(**len, 0u);

  {
    auto w = AofWriter::open(path);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->append(run_succeeded("t1")));
  }
  {
    auto w = AofWriter::open(path);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->append(run_succeeded("t2")));
  }
  auto entries = read_aof(path);
  ASSERT_TRUE(entries) << entries.error().message();
  EXPECT_EQ(timers_of(*entries), (std::vector<std::string>{"t1", "t2"}));
}

TEST(AofWriter, EachAppendIsOneLineWithItsOwnTimestamp) {
  TempDir dir;
  const std::string path = dir.file("vesk.aof");
  auto w = AofWriter::open(path);
  ASSERT_TRUE(w);
  const UtcTime before = UtcTime::now();
  ASSERT_TRUE(w->append(run_succeeded("t1")));
  const UtcTime middle = UtcTime::now();
  ASSERT_TRUE(w->append(run_failed("t2", "line\nbreak \"quoted\"")));
  const UtcTime after = UtcTime::now();

  const std::string text = slurp(path);
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\"error\":\"line\\nbreak \\\"quoted\\\"\""), std::string::npos) << text;

  auto entries = read_aof(path);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].v, 1);
  EXPECT_EQ((*entries)[1].v, 1);
  EXPECT_EQ((*entries)[0].event, run_succeeded("t1"));
  EXPECT_EQ((*entries)[1].event, run_failed("t2", "line\nbreak \"quoted\""));
  EXPECT_LE(before, (*entries)[0].ts);
  EXPECT_LE((*entries)[0].ts, middle);
  EXPECT_LE(middle, (*entries)[1].ts);
  EXPECT_LE((*entries)[1].ts, after);
}

TEST(AofWriter, AnAppendToALogNoLongerAtItsPathFailsAndDisablesTheWriter) {
  // Whatever moved the open log away from its path, the lines appended to it are no longer where
  // the next open reads: the first append after the move fails and every later one is refused.
  // (Compaction renames the log only between appends, and then replaces the writer.)
  struct Case {
    const char* name;
    void (*move_away)(const TempDir&);
    bool old_file_kept;  // the open file can still be read under "vesk.aof.old"
  };
  const Case cases[] = {
      {"deleted", [](const TempDir& d) { ASSERT_TRUE(os::remove_file(d.file("vesk.aof"))); }, false},
      {"renamed away", [](const TempDir& d) { ASSERT_TRUE(os::rename_file(d.file("vesk.aof"), d.file("vesk.aof.old"))); }, true},
      {"replaced by another file",
       [](const TempDir& d) {
         ASSERT_TRUE(os::rename_file(d.file("vesk.aof"), d.file("vesk.aof.old")));
         spit(d.file("other"), line_of(run_succeeded("t1")));
         ASSERT_TRUE(os::rename_file(d.file("other"), d.file("vesk.aof")));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("vesk.aof");
    auto w = AofWriter::open(path);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->append(run_succeeded("t1")));
    c.move_away(dir);
    const std::string at_path_before = os::file_length(path).value() ? slurp(path) : std::string();

    auto r = w->append(run_succeeded("t2"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::LogIo);
    EXPECT_EQ(r.error().message(), "log I/O error: the log file " + path + " was deleted or replaced while it was open");
    auto again = w->append(run_succeeded("t3"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(),
              "log I/O error: log writer disabled after an earlier failure: the log file " + path +
                  " was deleted or replaced while it was open");

    // Nothing reached the file at the path; the refused line went to the moved file only.
    EXPECT_EQ(os::file_length(path).value() ? slurp(path) : std::string(), at_path_before);
    if (c.old_file_kept) {
      auto old = read_aof(dir.file("vesk.aof.old"));
      ASSERT_TRUE(old);
      EXPECT_EQ(timers_of(*old), (std::vector<std::string>{"t1", "t2"}));
    }
  }
}

TEST(AofWriter, AWriterOpenedAgainAtThePathAppendsThere) {
  // What compaction does after its rename: a new writer on the new file at the path.
  TempDir dir;
  const std::string path = dir.file("vesk.aof");
  auto w = AofWriter::open(path);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->append(run_succeeded("t1")));
  ASSERT_TRUE(os::rename_file(path, dir.file("vesk.aof.old")));
  w = AofWriter::open(path);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->append(run_succeeded("t2")));
  auto entries = read_aof(path);
  ASSERT_TRUE(entries);
  EXPECT_EQ(timers_of(*entries), (std::vector<std::string>{"t2"}));
}

TEST(AofWriter, AnEventWithATimeThatCouldNotBeReadBackIsRefusedBeforeTheFileIsTouched) {
  // A torn tail shows that the refused append touched nothing: not even the tail is cut.
  TempDir dir;
  const std::string path = dir.file("vesk.aof");
  const std::string torn = line_of(run_succeeded("a")) + "{\"v\":1,\"ts\"";
  spit(path, torn);
  auto w = AofWriter::open(path);
  ASSERT_TRUE(w);
  TimerSpec far{"far", Schedule{At{UtcTime{MAX_READABLE_TIME.seconds + 1, 0}}}, RetryPolicy{}, "UTC", UtcTime{0, 0}};
  const Event refused[] = {
      Event{TimerCreated{far}},
      Event{RunRetrying{"a", "run_1", 2, UtcTime{MAX_READABLE_TIME.seconds + 1, 0}}},
      Event{RunDue{"a", "run_1", UtcTime{MIN_READABLE_TIME.seconds - 1, 0}}},
  };
  for (const Event& e : refused) {
    auto r = w->append(e);
    ASSERT_FALSE(r) << e.type_name();
    EXPECT_EQ(r.error().kind, ErrorKind::LogSerialization);
    EXPECT_EQ(slurp(path), torn);
  }
  // The writer stays usable, and the first and last readable instants go through and read back.
  ASSERT_TRUE(w->append(Event{RunRetrying{"b", "run_2", 2, MAX_READABLE_TIME}}));
  ASSERT_TRUE(w->append(Event{RunDue{"c", "run_3", MIN_READABLE_TIME}}));
  auto entries = read_aof(path);
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ(std::get<RunRetrying>((*entries)[1].event.v).next_retry_at, MAX_READABLE_TIME);
  EXPECT_EQ(std::get<RunDue>((*entries)[2].event.v).scheduled_at, MIN_READABLE_TIME);
}

TEST(AofWriter, WriteErrorsCarryTheOsText) {
  auto w = AofWriter::open("/dev/full");
  if (!w) GTEST_SKIP() << "no writable /dev/full here";
  auto r = w->append(run_succeeded("t1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "log I/O error: cannot write /dev/full: No space left on device");
}

TEST(ReadAof, MissingFileIsLogIo) {
  TempDir dir;
  auto r = read_aof(dir.file("vesk.aof"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "log I/O error: cannot open " + dir.file("vesk.aof") + ": No such file or directory");
  EXPECT_FALSE(read_aof_from(dir.file("vesk.aof"), 0));
}

TEST(ReadAof, LineRules) {
  const std::string a = line_of(run_succeeded("a"));
  const std::string b = line_of(run_succeeded("b"));
  std::string a_crlf = a;
  a_crlf.insert(a_crlf.size() - 1, "\r");
  const std::string a_no_lf = a.substr(0, a.size() - 1);
  const std::string torn = a.substr(0, a.size() / 2);
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80";
  // A line in the written form but for one byte in its timer id.
  auto a_with_id = [&](const std::string& id) {
    std::string line = a;
    const std::string key = "\"timer_id\":\"a\"";
    const std::size_t at = line.find(key);
    EXPECT_NE(at, std::string::npos);
    return line.replace(at, key.size(), "\"timer_id\":\"" + id + "\"");
  };

  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> timers;  // expected entries, when the read succeeds
    std::string error;                // expected message, when it fails
    std::string warning;              // expected start of the warning line, if any
  };
  const std::string w1 = "[vesk] WARNING: ignoring truncated log tail at line ";
  const Case cases[] = {
      {"empty", "", {}, "", ""},
      {"blank lines only", "\n \n\t\r\n  ", {}, "", ""},
      {"two lines", a + b, {"a", "b"}, "", ""},
      {"last line without line feed", a + a_no_lf, {"a", "a"}, "", ""},
      {"CR LF and surrounding white space", " \t" + a_crlf + "\r\n\n  " + b, {"a", "b"}, "", ""},
      {"unicode white space", nbsp + a.substr(0, a.size() - 1) + ideographic + "\n" + b, {"a", "b"}, "", ""},
      {"bad line after two blank lines is line 3", "\n  \nnope\n" + a, {}, "corrupt log line 3 in P: expected ident at line 1 column 2", ""},
      {"torn last line", a + torn, {"a"}, "", w1 + "2 in P: EOF while parsing"},
      {"torn last line then blank lines", a + torn + "\n\n \r\n", {"a"}, "", w1 + "2 in P: EOF while parsing"},
      {"torn line followed by a line", a + torn + "\n" + b, {}, "corrupt log line 2 in P: ", ""},
      {"plain words last", a + "plain words", {}, "corrupt log line 2 in P: expected value at line 1 column 1", ""},
      {"byte-order mark", "\xEF\xBB\xBF" + a, {}, "corrupt log line 1 in P: expected value at line 1 column 1", ""},
      {"all-NUL tail", a + std::string(40, '\0'), {"a"}, "", w1 + "2 in P: "},
      {"torn JSON then NULs", a + torn + std::string(17, '\0'), {"a"}, "", w1 + "2 in P: EOF while parsing"},
      {"NULs with a line feed after are corrupt", a + std::string(4, '\0') + "\n", {}, "corrupt log line 2 in P: ", ""},
      {"invalid UTF-8 in the middle", a + "\xFF\n" + b, {}, "log I/O error: stream did not contain valid UTF-8", ""},
      {"invalid UTF-8 inside a written line", a_with_id("\xFF") + b, {}, "log I/O error: stream did not contain valid UTF-8", ""},
      {"two-byte character inside a written line", a_with_id("\xC3\xA9") + b, {"\xC3\xA9", "b"}, "", ""},
      {"invalid UTF-8 ahead of a corrupt line", "nope\n" + a + "\xC3(", {}, "log I/O error: stream did not contain valid UTF-8", ""},
      {"cut character followed by a line feed", a + torn + "\xE2\x82\n", {}, "log I/O error: stream did not contain valid UTF-8", ""},
      {"cut character after words", a + "words \xE2\x82", {}, "log I/O error: stream did not contain valid UTF-8", ""},
      {"cut character after a whole entry", a + a_no_lf + "\xE2\x82", {}, "log I/O error: stream did not contain valid UTF-8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    auto r = with_stderr([&] { return parse_aof_lines(c.text, "P"); }, &err);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(timers_of(*r), c.timers);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error);
    }
    if (c.warning.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err.substr(0, c.warning.size()), c.warning);
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_EQ(err.back(), '\n');
    }
  }
}

TEST(ReadAof, TornTailWarningNamesLineAndPathAsGiven) {
  TempDir dir;
  const std::string path = dir.file("vesk.aof");
  const std::string a = line_of(run_succeeded("a"));
  const std::string cut = "{\"v\":1,\"ts\":\"2025-03-05T02:00:01.250800400Z\",\"event\":{\"type\":\"RUN_SUCCEEDED\"";
  spit(path, a + "\n" + cut + "\n");
  std::string err;
  auto r = with_stderr([&] { return read_aof(path); }, &err);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);
  EXPECT_EQ(err, "[vesk] WARNING: ignoring truncated log tail at line 3 in " + path +
                     ": EOF while parsing an object at line 1 column " + std::to_string(cut.size()) + "\n");
}

TEST(ReadAof, FromOffsetCountsLinesFromThere) {
  TempDir dir;
  const std::string path = dir.file("vesk.aof");
  const std::string a = line_of(run_succeeded("a"));
  const std::string b = line_of(run_succeeded("b"));
  spit(path, a + b + "\n" + "bad\n" + a);

  auto from_b = read_aof_from(path, a.size());
  ASSERT_FALSE(from_b);
  EXPECT_EQ(from_b.error().kind, ErrorKind::CorruptLogLine);
  EXPECT_EQ(from_b.error().number, 3u);
  EXPECT_EQ(from_b.error().path, path);

  auto from_blank = read_aof_from(path, a.size() + b.size());
  ASSERT_FALSE(from_blank);
  EXPECT_EQ(from_blank.error().number, 2u);

  const std::uint64_t tail = a.size() + b.size() + 5;
  auto last = read_aof_from(path, tail);
  ASSERT_TRUE(last);
  EXPECT_EQ(timers_of(*last), (std::vector<std::string>{"a"}));

  const std::uint64_t len = tail + a.size();
  for (std::uint64_t at : {len, len + 1, len + 1000000, std::uint64_t{1} << 63, UINT64_MAX}) {
    auto none = read_aof_from(path, at);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
  auto whole = read_aof_from(dir.file("vesk.aof"), 0);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().number, 4u);
}

// The streaming reader hands over the same entries as the list reader, last line and torn tail
// included, and fails with the same error.
TEST(ReadAof, EachHandsOverWhatTheListReaderReturns) {
  TempDir dir;
  const std::string path = dir.file("vesk.aof");
  const std::string a = line_of(run_succeeded("a"));
  const std::string b = line_of(run_failed("b", "x"));
  auto collect = [](void* ctx, LogEntry&& e) { static_cast<std::vector<LogEntry>*>(ctx)->push_back(std::move(e)); };

  spit(path, a + "\n" + b + a.substr(0, 20));
  for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{a.size()}}) {
    std::string err_list, err_each;
    auto list = with_stderr([&] { return read_aof_from(path, offset); }, &err_list);
    std::vector<LogEntry> each;
    auto r = with_stderr([&] { return read_aof_each(path, offset, collect, &each); }, &err_each);
    ASSERT_TRUE(list && r);
    EXPECT_EQ(each, *list);
    EXPECT_EQ(err_each, err_list);
    EXPECT_FALSE(err_each.empty());
  }

  spit(path, a + "bad\n" + b);
  std::vector<LogEntry> each;
  auto r = read_aof_each(path, 0, collect, &each);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::CorruptLogLine);
  EXPECT_EQ(r.error().number, 2u);
}

TEST(ReadAof, LinesLongerThanTheReadBuffer) {
  TempDir dir;
  const std::string path = dir.file("vesk.aof");
  const std::string big(3 * AOF_READ_BUFFER_BYTES + 17, 'x');
  auto w = AofWriter::open(path);
  ASSERT_TRUE(w);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w->append(run_failed("t" + std::to_string(i), big)));
  auto r = read_aof(path);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(std::get<RunFailed>((*r)[2].event.v).error, big);
}

// The file readers take the file in pieces; wherever a piece ends (inside a line, between a
// carriage return and its line feed, inside a character, inside a torn tail, inside a line longer
// than a piece), they give what the line rules give for the whole text: the same entries, the same
// error and the same warning.
TEST(ReadAof, PieceBoundariesChangeNothing) {
  TempDir dir;
  const std::string path = dir.file("vesk.aof");
  const std::string a = line_of(run_succeeded("a"));
  std::string a_crlf = a;
  a_crlf.insert(a_crlf.size() - 1, "\r");
  const std::string euro = line_of(run_failed("e", "price \xE2\x82\xAC 5"));
  const std::string torn = a.substr(0, a.size() / 2);
  const std::string longer = line_of(run_failed("l", std::string(AOF_READ_CHUNK_BYTES + 100, 'y')));
  const std::string tails[] = {
      a_crlf + a,                                 // CR LF, then a whole last line
      euro + a.substr(0, a.size() - 1),           // a character of three bytes; no final line feed
      a + torn,                                   // torn tail
      a + torn + "\n \n",                         // torn tail with a line feed and blank lines after
      torn + "\n" + a,                            // corrupt line
      "nope\n" + a + "\xC3(",                     // invalid UTF-8 after a corrupt line
      a + a.substr(0, a.size() - 1) + "\xE2\x82",  // a whole entry, then a cut character
      a + std::string(30, '\0'),                  // NUL tail
      longer + a,                                 // a line longer than a piece
  };
  auto collect = [](void* ctx, LogEntry&& e) { static_cast<std::vector<LogEntry>*>(ctx)->push_back(std::move(e)); };
  for (std::size_t t = 0; t < std::size(tails); ++t) {
    const std::string& tail = tails[t];
    // Boundaries just before, at and after the bytes where the rules look closest.
    std::vector<std::size_t> cuts = {0, 1, tail.size() / 2, tail.size() - 1, tail.size()};
    for (std::size_t i = 0; i < tail.size(); ++i) {
      const auto c = static_cast<unsigned char>(tail[i]);
      if (c == '\r' || c == '\n' || c >= 0x80 || c == '\0') cuts.insert(cuts.end(), {i, i + 1});
    }
    // The first piece must leave room for a whole line and the blank one before the tail.
    std::erase_if(cuts, [&](std::size_t cut) { return cut + 2 * a.size() > AOF_READ_CHUNK_BYTES; });
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    if (cuts.size() > 24) cuts.resize(24);  // the NUL tail: its first bytes are enough
    for (std::size_t cut : cuts) {
      SCOPED_TRACE("tail " + std::to_string(t) + ", piece ends " + std::to_string(cut) + " bytes into it");
      // Whole lines up to a blank line that puts the tail's byte `cut` at the end of the first piece.
      std::string text;
      while (text.size() + a.size() + 2 < AOF_READ_CHUNK_BYTES - cut) text += a;
      text += std::string(AOF_READ_CHUNK_BYTES - cut - text.size() - 1, ' ') + "\n";
      ASSERT_EQ(text.size() + cut, AOF_READ_CHUNK_BYTES);
      text += tail;
      spit(path, text);

      std::string err_text, err_list, err_each;
      auto expected = with_stderr([&] { return parse_aof_lines(text, path); }, &err_text);
      auto list = with_stderr([&] { return read_aof(path); }, &err_list);
      std::vector<LogEntry> each;
      auto r = with_stderr([&] { return read_aof_each(path, 0, collect, &each); }, &err_each);
      ASSERT_EQ(list.has_value(), expected.has_value());
      ASSERT_EQ(r.has_value(), expected.has_value());
      if (expected) {
        EXPECT_EQ(*list, *expected);
        EXPECT_EQ(each, *expected);
      } else {
        EXPECT_EQ(list.error().message(), expected.error().message());
        EXPECT_EQ(r.error().message(), expected.error().message());
      }
      EXPECT_EQ(err_list, err_text);
      EXPECT_EQ(err_each, err_text);
    }
  }
}

// ---- Torn tails and the appends after them -----------------------------------------------------

// The file holds exactly `prefix` and then one appended line.
void expect_prefix_then_one_line(const std::string& path, const std::string& prefix) {
  const std::string text = slurp(path);
  ASSERT_GT(text.size(), prefix.size());
  EXPECT_EQ(text.substr(0, prefix.size()), prefix);
  const std::string rest = text.substr(prefix.size());
  EXPECT_EQ(rest.front(), '{') << rest;
  EXPECT_EQ(rest.find('\n'), rest.size() - 1) << rest;
}

// Reads `path`, expecting success with `timers` and (only when `warned`) one warning line.
void expect_log(const std::string& path, const std::vector<std::string>& timers, bool warned) {
  std::string err;
  auto r = with_stderr([&] { return read_aof(path); }, &err);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(timers_of(*r), timers);
  if (warned) {
    EXPECT_EQ(err.rfind("[vesk] WARNING: ignoring truncated log tail at line ", 0), 0u) << err;
  } else {
    EXPECT_EQ(err, "");
  }
}

TEST(AofTornTail, EveryCutOfTheLastLineIsDroppedAndNeverJoined) {
  const std::string errors[] = {
      "plain ascii failure",
      "caf\xC3\xA9 \xC3\xBC\xC3\xBC",                  // 2-byte characters
      "\xE2\x82\xAC\xE2\x82\xAC euro \xE3\x83\x86",    // 3-byte characters
      "\xF0\x9F\x98\x80 grin \xF0\x9F\x90\x8D snake",  // 4-byte characters
      "escapes \\ \" \n \t \x01 end",
  };
  for (const auto& error : errors) {
    const std::string first = line_of(run_succeeded("first"));
    const std::string last = line_of(run_failed("last", error));
    // Every proper prefix of the last line's JSON (the full JSON without its line feed is a
    // complete line, covered elsewhere).
    // Hundreds of cases with two flushes each: on a memory file system when there is one.
    TempDir dir(TempDir::memory_base());
    const std::string path = dir.file("vesk.aof");
    for (std::size_t cut = 1; cut + 1 < last.size(); ++cut) {
      SCOPED_TRACE("error " + error + ", cut at " + std::to_string(cut));
      spit(path, first + last.substr(0, cut));
      expect_log(path, {"first"}, true);

      auto w = AofWriter::open(path);
      ASSERT_TRUE(w);
      ASSERT_TRUE(w->append(run_succeeded("next")));
      // The torn bytes are gone, everything complete is kept, and the new line stands alone.
      expect_prefix_then_one_line(path, first);
      expect_log(path, {"first", "next"}, false);
    }
  }
}

TEST(AofTornTail, CutRemovesTheBlankLinesAroundATornLine) {
  TempDir dir;
  const std::string path = dir.file("vesk.aof");
  const std::string a = line_of(run_succeeded("a"));
  const std::string torn = line_of(run_succeeded("b")).substr(0, 50);
  spit(path, a + "\n  \n" + torn + "\n\n \r\n");
  expect_log(path, {"a"}, true);

  auto w = AofWriter::open(path);
  ASSERT_TRUE(w);
  // Opening alone never changes the file: a reader may open while the engine appends.
  EXPECT_EQ(slurp(path), a + "\n  \n" + torn + "\n\n \r\n");
  ASSERT_TRUE(w->append(run_succeeded("c")));
  expect_prefix_then_one_line(path, a);
  expect_log(path, {"a", "c"}, false);
}

TEST(AofTornTail, TornOnlyLineIsCutToAnEmptyFile) {
  TempDir dir;
  const std::string path = dir.file("vesk.aof");
  spit(path, "\n \n{\"v\":1,\"ts\":\"2025");
  expect_log(path, {}, true);
  auto w = AofWriter::open(path);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->append(run_succeeded("a")));
  expect_prefix_then_one_line(path, "");
  expect_log(path, {"a"}, false);
}

TEST(AofTornTail, NulTailsAreCutBeforeAppending) {
  for (const std::string& tail : {std::string(300, '\0'), std::string("{\"v\":1,\"ts\"") + std::string(9, '\0')}) {
    TempDir dir;
    const std::string path = dir.file("vesk.aof");
    const std::string a = line_of(run_succeeded("a"));
    spit(path, a + tail);
    expect_log(path, {"a"}, true);
    auto w = AofWriter::open(path);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->append(run_succeeded("b")));
    expect_prefix_then_one_line(path, a);
    expect_log(path, {"a", "b"}, false);
  }
}

TEST(AofTornTail, CompleteLastLineGetsItsLineFeedBeforeTheNextAppend) {
  TempDir dir;
  const std::string path = dir.file("vesk.aof");
  const std::string a = line_of(run_succeeded("a"));
  spit(path, a + a.substr(0, a.size() - 1) + "  ");
  expect_log(path, {"a", "a"}, false);
  auto w = AofWriter::open(path);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->append(run_succeeded("b")));
  ASSERT_TRUE(w->append(run_succeeded("c")));
  expect_log(path, {"a", "a", "b", "c"}, false);
  EXPECT_EQ(slurp(path).substr(0, 2 * a.size() + 2), a + a.substr(0, a.size() - 1) + "  \n");
}

TEST(AofTornTail, CorruptLastLineIsKeptForTheReaderToReport) {
  // Only torn tails are cut: a corrupt line is evidence, and the readers keep failing on it.
  TempDir dir;
  const std::string path = dir.file("vesk.aof");
  const std::string a = line_of(run_succeeded("a"));
  spit(path, a + "garbage");
  auto w = AofWriter::open(path);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->append(run_succeeded("b")));
  expect_prefix_then_one_line(path, a + "garbage\n");
  auto r = read_aof(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().number, 2u);
}

TEST(AofTornTail, HugeTornTailBehindBlankLinesIsFound) {
  // The writer reads the tail backwards in growing windows; the torn line here is far longer
  // than the first window.
  TempDir dir;
  const std::string path = dir.file("vesk.aof");
  const std::string a = line_of(run_succeeded("a"));
  const std::string torn = line_of(run_failed("b", std::string(50000, 'e'))).substr(0, 40000);
  spit(path, a + a + torn + "\n" + std::string(20000, ' ') + "\n\n");
  expect_log(path, {"a", "a"}, true);
  auto w = AofWriter::open(path);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->append(run_succeeded("c")));
  expect_prefix_then_one_line(path, a + a);
  expect_log(path, {"a", "a", "c"}, false);
}

// ---- A log changed under the writer ----------------------------------------------------------------

// What another process may do to the log between two appends (a copier or a log rotator cutting
// it, another program adding a line), and what a reader then finds: the timers of the lines that
// are still whole, and whether a torn last line is dropped with the warning.
struct Tamper {
  const char* name;
  void (*apply)(const std::string& path, const std::string& text);  // `text`: the file's bytes
  std::vector<std::string> timers_left;
  bool torn;
};

void cut_to(const std::string& path, std::uint64_t length) {
  auto f = os::open_append(path);
  ASSERT_TRUE(f);
  ASSERT_TRUE(os::truncate_file(*f, length));
}

const Tamper kTampers[] = {
    {"cut inside the last line", [](const std::string& p, const std::string& text) { cut_to(p, text.size() - 20); }, {"a"}, true},
    {"cut before the last line feed", [](const std::string& p, const std::string& text) { cut_to(p, text.size() - 1); }, {"a", "b"}, false},
    {"cut back to the end of an earlier line",
     [](const std::string& p, const std::string& text) { cut_to(p, text.find('\n') + 1); },
     {"a"},
     false},
    {"cut to length 0", [](const std::string& p, const std::string&) { cut_to(p, 0); }, {}, false},
    {"extended with zero bytes", [](const std::string& p, const std::string& text) { cut_to(p, text.size() + 100); }, {"a", "b"}, true},
    {"a line appended by another writer",
     [](const std::string& p, const std::string&) {
       auto f = os::open_append(p);
       ASSERT_TRUE(f);
       ASSERT_TRUE(os::write_all(*f, line_of(run_succeeded("intruder"))));
     },
     {"a", "b", "intruder"},
     false},
};

TEST(AofTamper, ALogCutOrExtendedUnderTheWriterFailsTheNextAppendAndWritesNothing) {
  for (const Tamper& t : kTampers) {
    SCOPED_TRACE(t.name);
    TempDir dir;
    const std::string path = dir.file("vesk.aof");
    auto w = AofWriter::open(path);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->append(run_succeeded("a")));
    ASSERT_TRUE(w->append(run_succeeded("b")));
    t.apply(path, slurp(path));
    const std::string tampered = slurp(path);

    const std::string changed = "the log file " + path + " was changed by another process";
    auto r = w->append(run_succeeded("c"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::LogIo);
    EXPECT_EQ(r.error().message(), "log I/O error: " + changed);
    // The writer refuses from now on, cutting included: the file is no longer its own.
    for (int i = 0; i < 2; ++i) {
      auto again = i == 0 ? w->append(run_succeeded("d")) : w->cut_torn_tail();
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message(), "log I/O error: log writer disabled after an earlier failure: " + changed);
    }
    EXPECT_EQ(slurp(path), tampered);

    // The cut line stays the last one, so the log still reads, and the next writer goes on from
    // its whole lines.
    expect_log(path, t.timers_left, t.torn);
    w = AofWriter::open(path);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->append(run_succeeded("e")));
    ASSERT_TRUE(w->append(run_succeeded("f")));
    std::vector<std::string> all = t.timers_left;
    all.insert(all.end(), {"e", "f"});
    expect_log(path, all, false);
  }
}

TEST(AofTamper, AWriterAppendsOnlyInTheProcessThatOpenedIt) {
  TempDir dir;
  const std::string path = dir.file("vesk.aof");
  auto w = AofWriter::open(path);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->append(run_succeeded("a")));
  const std::string before = slurp(path);

  // A forked child holds a copy of the writer, descriptor included. Answers 'y' when both of its
  // attempts were refused with the expected text and the file did not change.
  const std::string refused = "log I/O error: the log file " + path + " was opened by another process";
  testing::HeldChild child([&]() -> char {
    auto r = w->append(run_succeeded("from the child"));
    if (r || r.error().message() != refused) return 'a';
    auto cut = w->cut_torn_tail();
    if (cut || cut.error().message() != refused) return 'c';
    auto len = os::file_length(path);
    if (!len || !*len || **len != before.size()) return 'f';
    return 'y';
  });
  EXPECT_EQ(child.answer(), 'y');
  EXPECT_EQ(slurp(path), before);
  // The parent's writer goes on.
  ASSERT_TRUE(w->append(run_succeeded("b")));
  EXPECT_TRUE(child.finish());
  expect_log(path, {"a", "b"}, false);
}

// ---- A write that fails part-way -----------------------------------------------------------------

TEST(AofFault, WriteCutShortByTheFileSizeLimitLeavesACleanLog) {
  TempDir dir;
  const std::string path = dir.file("vesk.aof");
  {
    auto w = AofWriter::open(path);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->append(run_succeeded("a")));
    ASSERT_TRUE(w->append(run_succeeded("b")));
  }
  const std::string before = slurp(path);

  // In a child, lower the file-size limit so that the next line can only be written in part: the
  // kernel writes up to the limit and then refuses with EFBIG (SIGXFSZ ignored). The child reports
  // through its exit status: 0 when the append failed and the file was cut back to its old length.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    auto w = AofWriter::open(path);
    if (!w) ::_exit(10);
    if (!w->append(run_succeeded("c"))) ::_exit(11);  // the tail check happens on a full budget
    const auto len = os::file_length(path);
    if (!len || !*len) ::_exit(12);
    // Only the soft limit moves, so that it can be raised again below.
    struct rlimit lim;
    if (::getrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(13);
    lim.rlim_cur = **len + 40;
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(13);
    auto r = w->append(run_failed("d", "this line is cut short by the limit"));
    if (r) ::_exit(14);
    if (r.error().kind != ErrorKind::LogIo) ::_exit(15);
    const auto after = os::file_length(path);
    if (!after || !*after || **after != **len) ::_exit(16);
    // The writer stays usable: a line that fits goes in whole.
    lim.rlim_cur = **len + 4096;
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(17);
    if (!w->append(run_succeeded("e"))) ::_exit(18);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);

  expect_log(path, {"a", "b", "c", "e"}, false);
  auto w = AofWriter::open(path);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->append(run_succeeded("f")));
  expect_log(path, {"a", "b", "c", "e", "f"}, false);
  EXPECT_EQ(slurp(path).substr(0, before.size()), before);
}

}  // namespace
}  // namespace vesk
