#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "event.h"
#include "json_error.h"
#include "json_reader.h"
#include "json_value.h"
#include "json_writer.h"
#include "utf8.h"

namespace vesk {
namespace {

// ---- The checked cases -------------------------------------------------------------------------

struct LineCase {
  std::size_t number = 0;  // line of the data file, for messages
  std::string line;
  bool ok = false;
  std::string value;  // compact value form, when ok
  std::string error;  // full message, when not
  bool eof = false;
};

std::vector<LineCase> load_cases() {
  std::vector<LineCase> cases;
  std::ifstream in(std::string(VESK_TESTDATA_DIR) + "/logline_cases.jsonl", std::ios::binary);
  std::string text;
  std::size_t number = 0;
  while (std::getline(in, text)) {
    ++number;
    auto doc = json::parse_value(text);
    if (!doc) {
      ADD_FAILURE() << "unreadable case " << number << ": " << doc.error().message();
      continue;
    }
    LineCase c;
    c.number = number;
    c.line = doc->find("line")->as_string();
    c.ok = doc->find("ok")->as_bool();
    if (c.ok) c.value = doc->find("value")->dump();
    if (const json::Value* e = doc->find("error"); e && e->is_string()) c.error = e->as_string();
    c.eof = doc->find("eof")->as_bool();
    cases.push_back(std::move(c));
  }
  return cases;
}

// "message at line L column C" split into the message and C; -1 when there is no position.
std::pair<std::string, long> split_position(const std::string& m) {
  const auto at = m.rfind(" at line ");
  if (at == std::string::npos) return {m, -1};
  const auto col = m.rfind(" column ");
  return {m.substr(0, at), std::strtol(m.c_str() + col + 8, nullptr, 10)};
}

bool is_data_error(const std::string& what) {
  for (const char* prefix : {"missing field", "duplicate field", "unknown variant", "invalid type",
                             "invalid value", "invalid length"}) {
    if (what.rfind(prefix, 0) == 0) return true;
  }
  // The time texts' own messages are data errors too: they concern a string's meaning.
  for (const char* text : {"premature end of input", "input contains invalid characters", "trailing input",
                           "input is out of range", "no possible date and time matching input"}) {
    if (what == text) return true;
  }
  return false;
}

// The three readings of a line: the log reader's (the written form straight from the text, any
// other line by the general decoder), and the general decoder alone, with the shortcut for tagged
// enums whose tag comes first and without it.
enum class Reading { Usual, General, GeneralWithoutSpeculation };

std::expected<LogEntry, json::Error> decode_as(Reading how, std::string_view line, json::TextReader& reader) {
  LogEntry entry;
  bool ok;
  if (how == Reading::Usual) {
    ok = LogEntry::deserialize(line, reader, entry);
  } else {
    reader.allow_speculation(how == Reading::General);
    ok = LogEntry::deserialize_general(line, reader, entry);
    reader.allow_speculation(true);
  }
  if (!ok) return std::unexpected(reader.error());
  return entry;
}

TEST(LogEntryCodec, CheckedCases) {
  const auto cases = load_cases();
  ASSERT_GT(cases.size(), 700u);
  json::TextReader reader;  // one reader for all lines, as the log reader uses it
  for (const Reading how : {Reading::Usual, Reading::General, Reading::GeneralWithoutSpeculation})
  for (const auto& c : cases) {
    SCOPED_TRACE("reading " + std::to_string(static_cast<int>(how)) + ", case on line " + std::to_string(c.number) +
                 ": " + c.line);
    const std::string_view trimmed = trim_unicode_whitespace(c.line);
    auto decoded = decode_as(how, trimmed, reader);
    if (c.ok) {
      ASSERT_TRUE(decoded) << decoded.error().message();
      json::Value value;
      ASSERT_TRUE(decoded->serialize(value));
      EXPECT_EQ(value.dump(), c.value);

      // The compact form decodes back to the same entry.
      std::string line;
      ASSERT_TRUE(decoded->serialize(line));
      auto again = LogEntry::deserialize(line, reader);
      ASSERT_TRUE(again) << again.error().message();
      EXPECT_EQ(*again, *decoded);
      continue;
    }
    ASSERT_FALSE(decoded) << "decoded, expected: " << c.error;
    const json::Error& err = decoded.error();
    EXPECT_EQ(err.is_eof(), c.eof);
    const auto [want_what, want_col] = split_position(c.error);
    const auto [got_what, got_col] = split_position(err.message());
    EXPECT_EQ(got_what, want_what);
    if (is_data_error(want_what)) {
      EXPECT_NEAR(got_col, want_col, 2) << err.message() << " / " << c.error;
    } else {
      EXPECT_EQ(err.message(), c.error);
    }
  }
}

TEST(LogEntryCodec, FastPathAgreesWithTheGeneralDecoder) {
  // The written form is read by a fast path; a leading space sends the same line through the
  // general decoder. Every one-byte change of every example line must come out the same both ways
  // (the same entry, or an error with the same message), so the fast path accepts nothing that
  // the general decoder would read differently.
  const auto cases = load_cases();
  const char replacements[] = {'0', '1', '9', '"', '\\', ' ', '}', '{', ',', ':', 'Z', 'T', '.', '-', '+', 'x', '\x01', '\xC3', '\x7F'};
  json::TextReader fast_reader, general_reader;
  std::size_t compared = 0;
  for (std::size_t i = 0; i < 11; ++i) {
    const std::string& line = cases[i].line;
    for (std::size_t at = 0; at <= line.size(); ++at) {
      for (char r : replacements) {
        std::string m = line;
        if (at == line.size()) {
          m.push_back(r);
        } else {
          m[at] = r;
        }
        auto fast = LogEntry::deserialize(m, fast_reader);
        auto general = LogEntry::deserialize(" " + m, general_reader);
        ASSERT_EQ(fast.has_value(), general.has_value()) << m;
        if (fast) {
          ASSERT_EQ(*fast, *general) << m;
        } else {
          ASSERT_EQ(fast.error().what(), general.error().what()) << m;
        }
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 30000u);
}

// Timer definitions with every kind of schedule and back-off, as the written lines of both
// definition events.
std::vector<std::string> definition_lines() {
  const Schedule schedules[] = {
      Schedule{Cron{"*/15 9-17 * * 2-6"}},
      Schedule{Every{0}},
      Schedule{Every{UINT64_MAX}},
      Schedule{At{UtcTime{1741140000, 250000000}}},
      Schedule{After{90, UtcTime{1741140000, 123456789}}},
  };
  const BackoffStrategy backoffs[] = {
      BackoffStrategy{Exponential{30, 3600}},
      BackoffStrategy{Fixed{0}},
      BackoffStrategy{Linear{1, 2, UINT64_MAX}},
  };
  std::vector<std::string> out;
  std::size_t n = 0;
  for (const auto& schedule : schedules) {
    for (const auto& backoff : backoffs) {
      TimerSpec spec{"timer_" + std::to_string(n), schedule, RetryPolicy{static_cast<std::uint32_t>(n * 1000), backoff},
                     n % 2 ? "Europe/Berlin" : "UTC", UtcTime{1741140000 + static_cast<std::int64_t>(n), 1000}};
      const Event e = n % 2 ? Event{TimerUpdated{std::move(spec)}} : Event{TimerCreated{std::move(spec)}};
      std::string line;
      EXPECT_TRUE((LogEntry{1, UtcTime{1741140001, 42}, e}.serialize(line)));
      out.push_back(std::move(line));
      ++n;
    }
  }
  return out;
}

TEST(LogEntryCodec, FastPathTakesTheWrittenFormOfEveryVariant) {
  std::vector<std::string> lines = definition_lines();
  const auto cases = load_cases();
  for (std::size_t i = 0; i < 11; ++i) lines.push_back(cases[i].line);  // one of each variant
  json::TextReader reader;
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    LogEntry fast, general;
    ASSERT_TRUE(LogEntry::deserialize_fast(line, fast));
    ASSERT_TRUE(LogEntry::deserialize_general(line, reader, general)) << reader.error().message();
    EXPECT_EQ(fast, general);
    std::string again;
    ASSERT_TRUE(fast.serialize(again));
    EXPECT_EQ(again, line);
  }
}

TEST(LogEntryCodec, FastPathReadsEveryDateLikeTheGeneralDecoder) {
  // The fast path has its own calendar arithmetic for four-digit years: every day number 1 to 31
  // of every month, in years at and around the leap-year rules' edges, is accepted or refused
  // like the general decoder does, and read to the same instant.
  const unsigned years[] = {0, 1, 3, 4, 96, 99, 100, 104, 399, 400, 1582, 1600, 1700, 1899, 1900, 1969,
                            1970, 1971, 2000, 2024, 2025, 2100, 2400, 9996, 9999};
  json::TextReader reader;
  std::size_t accepted = 0;
  for (unsigned y : years) {
    for (unsigned m = 1; m <= 12; ++m) {
      for (unsigned d = 1; d <= 31; ++d) {
        char t[40];
        std::snprintf(t, sizeof t, "\"%04u-%02u-%02uT23:59:58.000000007Z\"", y, m, d);
        const std::string line = std::string("{\"v\":1,\"ts\":") + t +
                                 ",\"event\":{\"type\":\"RUN_DEAD\",\"timer_id\":\"t\",\"run_id\":\"r\",\"at\":" + t + "}}";
        SCOPED_TRACE(line);
        LogEntry fast, general;
        const bool fast_ok = LogEntry::deserialize_fast(line, fast);
        ASSERT_EQ(fast_ok, LogEntry::deserialize_general(line, reader, general));
        if (!fast_ok) continue;
        EXPECT_EQ(fast, general);
        EXPECT_EQ(fast.ts.seconds, days_from_civil(y, m, d) * 86400 + 86398);
        ++accepted;
      }
    }
  }
  EXPECT_EQ(accepted, std::size(years) * 365 + 10);  // ten leap years: 0, 4, 96, 104, 400, 1600, 2000, 2024, 2400, 9996
}

// Reads lines through the log reader's path and through the general decoder alone, and checks
// that the two agree on each: the same entry, or the same message at the same position.
struct BothReadings {
  json::TextReader usual_reader, general_reader;

  // The general decoder's reading of `m`, once compared with the log reader's.
  std::expected<LogEntry, json::Error> agreed(const std::string& m) {
    auto usual = decode_as(Reading::Usual, m, usual_reader);
    auto general = decode_as(Reading::General, m, general_reader);
    EXPECT_EQ(usual.has_value(), general.has_value()) << m;
    if (usual && general) {
      EXPECT_EQ(*usual, *general) << m;
    } else if (!usual && !general) {
      EXPECT_EQ(usual.error().message(), general.error().message()) << m;
    }
    return general;
  }
};

TEST(LogEntryCodec, FastPathForTimerDefinitionsAgreesWithTheGeneralDecoder) {
  // Every one-byte change, insertion and deletion of the definition lines reads the same through
  // the log reader's path as through the general decoder alone: the same entry, or the same
  // message at the same position. Whatever the fast path takes on its own, the general decoder
  // decodes to the same entry.
  const char replacements[] = {'0', '1', '9', '"', '\\', ' ', '}', '{', ',', ':', 'Z', 'T', '.', '-', '+', 'x', 'e', '\x01', '\xC3'};
  BothReadings readings;
  std::size_t compared = 0;
  auto compare = [&](const std::string& m) {
    const auto general = readings.agreed(m);
    LogEntry fast;
    if (LogEntry::deserialize_fast(m, fast)) {
      ASSERT_TRUE(general) << m;
      ASSERT_EQ(fast, *general) << m;
    }
    ++compared;
  };
  for (const std::string& line : definition_lines()) {
    for (std::size_t at = 0; at <= line.size(); ++at) {
      for (char r : replacements) {
        std::string changed = line, inserted = line;
        inserted.insert(at, 1, r);
        compare(inserted);
        if (at < line.size()) {
          changed[at] = r;
          compare(changed);
        }
      }
      if (at < line.size()) compare(line.substr(0, at) + line.substr(at + 1));
    }
  }
  EXPECT_GT(compared, 100000u);
}

TEST(LogEntryCodec, FastPathReadsNumbersAndTimesLikeTheGeneralDecoder) {
  // The fast path reads short numbers, dates and nine-digit fractions a word at a time, and
  // decodes over the entry it is given, reusing the record that entry holds. Each text below, put
  // in place of every number or every time of the definition lines and of one line of each
  // variant (some of them just before the line's end), reads the same through the log reader's
  // path as through the general decoder alone; whatever the fast path takes, into a fresh entry
  // or over the last one it took, is the general decoder's entry.
  const std::vector<std::string> numbers = {
      "0", "00", "01", "7", "42", "255", "256", "1234567", "01234567", "12345678", "99999999", "100000000",
      "4294967295", "4294967296", "18446744073709551615", "18446744073709551616", "99999999999999999999",
      "100000000000000000000", "1.5", "1e3", "-1", "", "1x", "12 ", "/", ":", "1/", "9:"};
  const std::vector<std::string> times = {
      "2025-03-04T10:15:30Z", "2025-03-04T10:15:30.1Z", "2025-03-04T10:15:30.12Z", "2025-03-04T10:15:30.123Z",
      "2025-03-04T10:15:30.1234Z", "2025-03-04T10:15:30.12345Z", "2025-03-04T10:15:30.123456Z",
      "2025-03-04T10:15:30.1234567Z", "2025-03-04T10:15:30.12345678Z", "2025-03-04T10:15:30.123456789Z",
      "2025-03-04T10:15:30.000000000Z", "2025-03-04T10:15:30.999999999Z", "2025-03-04T10:15:30.1234567890Z",
      "2025-03-04T10:15:30.Z", "2025-03-04T10:15:30.12345678/Z", "2025-03-04T10:15:30.1234567:9Z",
      "2025-03-04T10:15:30.123456789", "2025-03-04T10:15:30", "2025-03-04T10:15:30ZZ", "2025-03-04T10:15:30z",
      "2024-02-29T00:00:00Z", "2025-02-29T00:00:00Z", "2100-02-29T00:00:00Z", "2000-02-29T00:00:00Z",
      "2025-04-31T00:00:00Z", "2025-12-31T23:59:59Z", "2025-13-01T00:00:00Z", "2025-00-01T00:00:00Z",
      "2025-03-00T00:00:00Z", "2025-03-04T24:00:00Z", "2025-03-04T23:60:00Z", "2025-03-04T23:59:60Z",
      "0000-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z", "2025/03-04T10:15:30Z", "2025-03-04t10:15:30Z",
      "2025-03-04 10:15:30Z", "2025-03-04T10-15:30Z", "2025-03-04T10:15-30Z", "2025-03-04T10:15:30+00:00",
      "/025-03-04T10:15:30Z", "2:25-03-04T10:15:30Z", "2025-0/-04T10:15:30Z", "2025-03-0:T10:15:30Z",
      "2025-03-04T1/:15:30Z", "2025-03-04T10:1:30Z", "2025-03-04T10:15:3/Z", "2025-03-04T10:15:3Z",
      "+2025-03-04T10:15:30Z", "12025-03-04T10:15:30Z", "2025-3-04T10:15:30Z"};

  // Where the numbers and the times of a written line are: [start, end) of each.
  auto numbers_in = [](const std::string& line) {
    std::vector<std::pair<std::size_t, std::size_t>> at;
    for (std::size_t i = line.find("\":"); i != std::string::npos; i = line.find("\":", i + 1)) {
      std::size_t end = i + 2;
      while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
      if (end > i + 2) at.emplace_back(i + 2, end);
    }
    return at;
  };
  auto times_in = [](const std::string& line) {
    std::vector<std::pair<std::size_t, std::size_t>> at;
    for (std::size_t i = line.find(":\""); i != std::string::npos; i = line.find(":\"", i + 1)) {
      const std::size_t start = i + 2;
      if (line.size() > start + 4 && line[start + 4] == '-') at.emplace_back(start, line.find('"', start));
    }
    return at;
  };

  std::vector<std::string> lines = definition_lines();
  const auto cases = load_cases();
  for (std::size_t i = 0; i < 11; ++i) lines.push_back(cases[i].line);
  BothReadings readings;
  LogEntry reused;
  std::size_t compared = 0, taken = 0;
  auto compare = [&](const std::string& m) {
    const auto general = readings.agreed(m);
    LogEntry fresh;
    const bool fast = LogEntry::deserialize_fast(m, fresh);
    ASSERT_EQ(LogEntry::deserialize_fast(m, reused), fast) << m;
    if (fast) {
      ASSERT_TRUE(general) << m;
      ASSERT_EQ(fresh, *general) << m;
      ASSERT_EQ(reused, *general) << m;
      ++taken;
    }
    ++compared;
  };
  for (const std::string& line : lines) {
    for (const auto& [start, end] : numbers_in(line)) {
      for (const std::string& n : numbers) compare(line.substr(0, start) + n + line.substr(end));
    }
    for (const auto& [start, end] : times_in(line)) {
      for (const std::string& t : times) compare(line.substr(0, start) + t + line.substr(end));
    }
  }
  EXPECT_GT(compared, 5000u);
  EXPECT_GT(taken, 1000u);
}

// ---- Encoding ----------------------------------------------------------------------------------

TEST(LogEntryCodec, ExampleLinesEncodeExactly) {
  // The first eleven checked cases are the written form of one event of each variant.
  const auto cases = load_cases();
  ASSERT_GE(cases.size(), 11u);
  for (std::size_t i = 0; i < 11; ++i) {
    SCOPED_TRACE(cases[i].line);
    auto entry = LogEntry::deserialize(cases[i].line);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->event.v.index(), i);
    std::string out = "prefix:";  // serialize appends
    ASSERT_TRUE(entry->serialize(out));
    EXPECT_EQ(out, "prefix:" + cases[i].line);
  }
}

TEST(LogEntryCodec, BuiltEntriesWriteTheirFieldsInOrder) {
  const LogEntry entry{1, UtcTime{1741226402, 105040900},
                       Event{RunFailed{"t\"1", "run_x", UtcTime{1741226402, 0}, "line\nfeed \"q\" \\", 4294967295u}}};
  std::string out;
  ASSERT_TRUE(entry.serialize(out));
  EXPECT_EQ(out,
            "{\"v\":1,\"ts\":\"2025-03-06T02:00:02.105040900Z\",\"event\":{\"type\":\"RUN_FAILED\","
            "\"timer_id\":\"t\\\"1\",\"run_id\":\"run_x\",\"finished_at\":\"2025-03-06T02:00:02Z\","
            "\"error\":\"line\\nfeed \\\"q\\\" \\\\\",\"attempt\":4294967295}}");
  EXPECT_EQ(out.find('\n'), std::string::npos);

  json::Value value;
  ASSERT_TRUE(entry.serialize(value));
  EXPECT_EQ(value.dump(),
            "{\"event\":{\"attempt\":4294967295,\"error\":\"line\\nfeed \\\"q\\\" \\\\\","
            "\"finished_at\":\"2025-03-06T02:00:02Z\",\"run_id\":\"run_x\",\"timer_id\":\"t\\\"1\","
            "\"type\":\"RUN_FAILED\"},\"ts\":\"2025-03-06T02:00:02.105040900Z\",\"v\":1}");

  const LogEntry big{7, UtcTime{0, 0}, Event{RunSucceeded{"t", "r", UtcTime{0, 1000}, UINT64_MAX}}};
  out.clear();
  ASSERT_TRUE(big.serialize(out));
  EXPECT_EQ(out,
            "{\"v\":7,\"ts\":\"1970-01-01T00:00:00Z\",\"event\":{\"type\":\"RUN_SUCCEEDED\",\"timer_id\":\"t\","
            "\"run_id\":\"r\",\"finished_at\":\"1970-01-01T00:00:00.000001Z\",\"duration_ms\":18446744073709551615}}");
  auto back = LogEntry::deserialize(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, big);
}

TEST(LogEntryCodec, EveryVariantRoundTrips) {
  TimerSpec spec;
  spec.id = "nightly";
  spec.schedule = Schedule{After{90, UtcTime{1741140000, 5}}};
  spec.retry = RetryPolicy{7, BackoffStrategy{Linear{1, 2, 3}}};
  spec.timezone = "Europe/Berlin";
  spec.created_at = UtcTime{1741140000, 123000000};
  const UtcTime t{1741140000, 999999999};
  const Event events[] = {
      Event{TimerCreated{spec}},
      Event{TimerUpdated{spec}},
      Event{TimerPaused{"a", t}},
      Event{TimerResumed{"b", t}},
      Event{TimerCancelled{"c", t}},
      Event{RunDue{"d", "run_1", t}},
      Event{RunStarted{"e", "run_2", t, 1}},
      Event{RunSucceeded{"f", "run_3", t, 0}},
      Event{RunFailed{"g", "run_4", t, "", 2}},
      Event{RunRetrying{"h", "run_5", 3, t}},
      Event{RunDead{"i", "run_6", t}},
  };
  json::TextReader reader;
  for (const auto& e : events) {
    SCOPED_TRACE(e.type_name());
    const LogEntry entry{1, UtcTime{1741140001, 42}, e};
    std::string line;
    ASSERT_TRUE(entry.serialize(line));
    EXPECT_NE(line.find(std::string("\"type\":\"") + e.type_name() + "\""), std::string::npos);
    auto back = LogEntry::deserialize(line, reader);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, entry);
  }
}

// ---- Decoding rules, spelled out ---------------------------------------------------------------

std::string decode_error(const std::string& line) {
  auto r = LogEntry::deserialize(line);
  if (r) return "OK";
  return std::string(r.error().what());
}

TEST(LogEntryCodec, DecodingRules) {
  const std::string ts = "\"ts\":\"2025-03-07T09:30:00.000214600Z\"";
  const std::string spec =
      "{\"id\":\"n\",\"schedule\":{\"kind\":\"every\",\"seconds\":5},\"retry\":{\"max_attempts\":1,"
      "\"backoff\":{\"kind\":\"fixed\",\"seconds\":1}},\"timezone\":\"UTC\",\"created_at\":\"2025-03-07T09:30:00Z\"}";
  const std::string paused = "{\"type\":\"TIMER_PAUSED\",\"timer_id\":\"n\",\"at\":\"2025-03-07T09:30:00Z\"}";
  struct Case {
    std::string line;
    std::string what;  // "OK" or the message without its position
  };
  const Case cases[] = {
      // Members in any order, the tag anywhere, unknown members skipped (of other variants too).
      {"{\"event\":" + paused + "," + ts + ",\"v\":1}", "OK"},
      {"{\"v\":1," + ts + ",\"event\":{\"timer_id\":\"n\",\"at\":\"2025-03-07T09:30:00Z\",\"type\":\"TIMER_PAUSED\"}}", "OK"},
      {"{\"v\":1," + ts + ",\"extra\":[1,{\"a\":null}],\"event\":{\"type\":\"RUN_DUE\",\"timer_id\":\"n\",\"run_id\":\"r\",\"scheduled_at\":\"2025-03-07T09:30:00Z\",\"attempt\":3}}", "OK"},
      // The array forms.
      {"[1,\"2025-03-07T09:30:00Z\"," + paused + "]", "OK"},
      {"[1,\"2025-03-07T09:30:00Z\"]", "invalid length 2, expected struct LogEntry with 3 elements"},
      {"[1,\"2025-03-07T09:30:00Z\"," + paused + ",4]", "trailing characters"},
      {"{\"v\":1," + ts + ",\"event\":[\"RUN_DUE\",\"n\",\"r\",\"2025-03-07T09:30:00Z\"]}", "OK"},
      {"{\"v\":1," + ts + ",\"event\":[\"RUN_DUE\",\"n\",\"r\"]}", "invalid length 2, expected struct variant Event::RunDue with 3 elements"},
      {"{\"v\":1," + ts + ",\"event\":[\"RUN_DEAD\",\"n\",\"r\",\"2025-03-07T09:30:00Z\",1]}", "invalid length 4, expected 3 elements in sequence"},
      {"{\"v\":1," + ts + ",\"event\":[\"TIMER_PAUSED\",\"n\",\"2025-03-07T09:30:00Z\",\"x\"]}", "invalid length 3, expected 2 elements in sequence"},
      {"{\"v\":1," + ts + ",\"event\":[\"TIMER_CREATED\"," + spec + "]}", "OK"},
      {"{\"v\":1," + ts + ",\"event\":[\"TIMER_UPDATED\"," + spec + ",2]}", "invalid length 2, expected 1 element in sequence"},
      {"{\"v\":1," + ts + ",\"event\":[\"TIMER_UPDATED\"]}", "invalid length 0, expected struct variant Event::TimerUpdated with 1 element"},
      {"{\"v\":1," + ts + ",\"event\":[]}", "missing field `type`"},
      // Tags.
      {"{\"v\":1," + ts + ",\"event\":{\"type\":\"run_due\"}}",
       "unknown variant `run_due`, expected one of `TIMER_CREATED`, `TIMER_UPDATED`, `TIMER_PAUSED`, "
       "`TIMER_RESUMED`, `TIMER_CANCELLED`, `RUN_DUE`, `RUN_STARTED`, `RUN_SUCCEEDED`, `RUN_FAILED`, "
       "`RUN_RETRYING`, `RUN_DEAD`"},
      {"{\"v\":1," + ts + ",\"event\":{\"type\":5}}", "invalid type: integer `5`, expected variant identifier"},
      {"{\"v\":1," + ts + ",\"event\":{\"type\":\"RUN_DEAD\",\"type\":\"RUN_DEAD\"}}", "duplicate field `type`"},
      {"{\"v\":1," + ts + ",\"event\":{\"timer_id\":\"n\"}}", "missing field `type`"},
      {"{\"v\":1," + ts + ",\"event\":null}", "invalid type: null, expected internally tagged enum Event"},
      {"{\"v\":1," + ts + ",\"event\":\"RUN_DUE\"}", "invalid type: string \"RUN_DUE\", expected internally tagged enum Event"},
      // Fields.
      {"{\"v\":1," + ts + ",\"event\":{\"type\":\"RUN_FAILED\",\"timer_id\":\"n\",\"run_id\":\"r\",\"finished_at\":\"2025-03-07T09:30:00Z\",\"attempt\":1}}", "missing field `error`"},
      {"{\"v\":1," + ts + ",\"event\":{\"type\":\"RUN_FAILED\",\"run_id\":\"r\",\"finished_at\":\"2025-03-07T09:30:00Z\",\"attempt\":1}}", "missing field `timer_id`"},
      {"{\"v\":1," + ts + ",\"event\":{\"type\":\"RUN_DEAD\",\"timer_id\":\"n\",\"timer_id\":\"n\",\"run_id\":\"r\",\"at\":\"2025-03-07T09:30:00Z\"}}", "duplicate field `timer_id`"},
      {"{\"v\":1," + ts + ",\"event\":{\"type\":\"RUN_SUCCEEDED\",\"timer_id\":\"n\",\"run_id\":\"r\",\"finished_at\":\"2025-03-07T09:30:00Z\",\"duration_ms\":-1}}", "invalid value: integer `-1`, expected u64"},
      {"{\"v\":1," + ts + ",\"event\":{\"type\":\"RUN_STARTED\",\"timer_id\":\"n\",\"run_id\":\"r\",\"started_at\":\"2025-03-07T09:30:00Z\",\"attempt\":4294967296}}", "invalid value: integer `4294967296`, expected u32"},
      {"{\"v\":1," + ts + ",\"event\":{\"type\":\"RUN_STARTED\",\"timer_id\":\"n\",\"run_id\":\"r\",\"started_at\":\"2025-03-07T09:30:00Z\",\"attempt\":1.0}}", "invalid type: floating point `1.0`, expected u32"},
      {"{\"v\":1," + ts + ",\"event\":{\"type\":\"RUN_STARTED\",\"timer_id\":\"n\",\"run_id\":\"r\",\"started_at\":\"2025-03-07T09:30:00Z\",\"attempt\":18446744073709551616}}", "invalid type: floating point `1.8446744073709552e+19`, expected u32"},
      {"{\"v\":1," + ts + ",\"event\":{\"type\":\"RUN_DUE\",\"timer_id\":null,\"run_id\":\"r\",\"scheduled_at\":\"2025-03-07T09:30:00Z\"}}", "invalid type: null, expected a string"},
      // The entry's own members.
      {"{\"v\":7," + ts + ",\"event\":" + paused + "}", "OK"},
      {"{\"v\":256," + ts + ",\"event\":" + paused + "}", "invalid value: integer `256`, expected u8"},
      {"{\"v\":-1," + ts + ",\"event\":" + paused + "}", "invalid value: integer `-1`, expected u8"},
      {"{\"v\":1.5," + ts + ",\"event\":" + paused + "}", "invalid type: floating point `1.5`, expected u8"},
      {"{\"v\":1,\"v\":1," + ts + ",\"event\":" + paused + "}", "duplicate field `v`"},
      {"{\"v\":1,\"event\":" + paused + "}", "missing field `ts`"},
      {"{\"V\":1," + ts + ",\"event\":" + paused + "}", "missing field `v`"},
      {"7", "invalid type: integer `7`, expected struct LogEntry"},
      {"{\"v\":1," + ts + ",\"event\":" + paused + "} x", "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.line), c.what) << c.line;
}

TEST(LogEntryCodec, ValueFormComesFromTheDecodedEntry) {
  // An offset in `ts` is gone from the value (same instant, "Z"); so are unknown members; `v`
  // shows as decoded.
  auto entry = LogEntry::deserialize(
      "{\"v\":7,\"ts\":\"2025-03-07T11:30:00.5+02:00\",\"junk\":1,\"event\":{\"type\":\"RUN_DUE\","
      "\"timer_id\":\"n\",\"run_id\":\"r\",\"attempt\":9,\"scheduled_at\":\"2025-03-07T09:30:00.000000000Z\"}}");
  ASSERT_TRUE(entry) << entry.error().message();
  json::Value value;
  ASSERT_TRUE(entry->serialize(value));
  EXPECT_EQ(value.dump(),
            "{\"event\":{\"run_id\":\"r\",\"scheduled_at\":\"2025-03-07T09:30:00Z\",\"timer_id\":\"n\","
            "\"type\":\"RUN_DUE\"},\"ts\":\"2025-03-07T09:30:00.500Z\",\"v\":7}");
}

}  // namespace
}  // namespace vesk
