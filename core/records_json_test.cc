/*
 * Tests the JSON forms of the timer records. They cover round trips of every schedule and backoff
 * pairing through compact text, pretty text and value form, the exact written text, the status
 * row, and reading errors. from_text decodes each input twice, with speculation allowed and then
 * disallowed, and requires both runs to agree in message and value. from_buffered first parses
 * into a buffered document and then decodes through a BufSource. Messages must match exactly on
 * the buffered path, while the text path may add a position, so only its prefix is compared.
 */
#include "records_json.h"

#include <gtest/gtest.h>

#include "json_decode.h"

namespace vesk {
namespace {

// The fraction 123456700 ns checks that sub-second digits survive writing and reading; the written
// form keeps them as ".123456700".
UtcTime t0() { return *parse_time("2025-03-01T08:00:00.123456700Z"); }

std::vector<TimerSpec> sample_specs() {
  // Four schedules times three backoffs give twelve specs, plus one edge spec at the end, thirteen
  // in all.
  const Schedule schedules[] = {
      {Cron{"0 9 * * *"}}, {Every{60}}, {At{t0()}}, {After{90, *parse_time("2025-03-01T08:00:00Z")}}};
  const BackoffStrategy backoffs[] = {{Fixed{5}}, {Exponential{30, 3600}}, {Linear{1, 2, 3}}};
  std::vector<TimerSpec> out;
  int n = 0;
  for (const auto& s : schedules) {
    for (const auto& b : backoffs) {
      // Braced initialisers are evaluated left to right, so the first spec gets id "t0...",
      // max_attempts 1 and timezone "UTC" (1 % 2 is 1). The quote, newline and two-byte UTF-8
      // character in each id exercise string escaping.
      out.push_back(TimerSpec{"t" + std::to_string(n++) + "\"\n\xc3\xa9", s, RetryPolicy{static_cast<std::uint32_t>(n), b},
                              n % 2 ? "UTC" : "Europe/Berlin", t0()});
    }
  }
  // This spec holds the edge values: empty strings, the largest u64 and u32, Fixed{0} and time
  // zero.
  out.push_back(TimerSpec{"", {Every{UINT64_MAX}}, RetryPolicy{UINT32_MAX, {Fixed{0}}}, "", UtcTime{0, 0}});
  return out;
}

template <class T>
std::string compact(const T& v) {
  std::string out;
  // A Writer built on a std::string produces compact text.
  json::Writer w(out);
  serialize(w, v);
  return out;
}

template <class T>
std::string value_text(const T& v) {
  json::Value out;
  // A Writer built on a json::Value builds a value, and its dump shows sorted keys.
  json::Writer w(out);
  serialize(w, v);
  return out.dump();
}

// Decodes `text` as T, from text and from a buffered value; "OK" or the error message.
// Reads from text both ways (tagged enums straight from the text when their tag comes first, and
// always buffered); the two must agree.
template <class T>
std::string from_text(std::string_view text, T* out = nullptr) {
  // Index 0 holds the run with speculation allowed, and index 1 the run without.
  std::string results[2];
  T values[2]{};
  for (int exact = 0; exact < 2; ++exact) {
    json::TextReader r;
    r.allow_speculation(exact == 0);
    // read_document hands the reader to the callback and reports both syntax errors and decode
    // errors as the result.
    auto res = json::read_document(r, text, [&](json::TextReader& t) { return deserialize(t, values[exact]); });
    results[exact] = res ? "OK" : res.error().message();
  }
  EXPECT_EQ(results[0], results[1]) << text;
  if (results[0] == "OK") {
    EXPECT_EQ(values[0], values[1]) << text;
    if (out) *out = values[0];
  }
  return results[0];
}

template <class T>
std::string from_buffered(std::string_view text, T* out = nullptr) {
  json::Buffered doc;
  auto p = json::parse_buffered(text, doc);
  // A syntax error is returned before any decoding starts.
  if (!p) return p.error().message();
  json::ErrorSlot slot;
  json::BufSource src(doc, 0, slot);
  T v{};
  // A decode failure leaves its error in slot, and that message is returned.
  if (!deserialize(src, v)) return slot.err.message();
  if (out) *out = v;
  return "OK";
}

// Each sample spec must read back equal from compact text on both paths, from pretty text, and
// from the value form.
TEST(RecordsJson, SpecRoundTripsInAllForms) {
  for (const TimerSpec& spec : sample_specs()) {
    const std::string text = compact(spec);
    TimerSpec back;
    ASSERT_EQ(from_text(text, &back), "OK") << text;
    EXPECT_EQ(back, spec) << text;
    ASSERT_EQ(from_buffered(text, &back), "OK") << text;
    EXPECT_EQ(back, spec) << text;

    std::string pretty;
    // Pretty text started at depth 2 must still read back.
    json::Writer pw = json::Writer::pretty(pretty, 2);
    serialize(pw, spec);
    ASSERT_EQ(from_text(pretty, &back), "OK") << pretty;
    EXPECT_EQ(back, spec) << pretty;

    // The value form prints the same members with sorted keys, and reads back too.
    const std::string value = value_text(spec);
    // The value form is read only through the buffered path.
    ASSERT_EQ(from_buffered(value, &back), "OK") << value;
    EXPECT_EQ(back, spec);
  }
}

TEST(RecordsJson, WrittenForms) {
  // A default RetryPolicy is 3 attempts with exponential backoff of 30 and 3600. Compact text
  // keeps declaration order, with "kind" first.
  EXPECT_EQ(compact(RetryPolicy{}),
            R"({"max_attempts":3,"backoff":{"kind":"exponential","base_seconds":30,"max_seconds":3600}})");
  EXPECT_EQ(value_text(RetryPolicy{}),
            R"({"backoff":{"base_seconds":30,"kind":"exponential","max_seconds":3600},"max_attempts":3})");
  EXPECT_EQ(compact(Schedule{Every{60}}), R"({"kind":"every","seconds":60})");
  // Time zero is written with no fraction.
  EXPECT_EQ(compact(Schedule{After{5, UtcTime{0, 0}}}),
            R"({"kind":"after","seconds":5,"registered_at":"1970-01-01T00:00:00Z"})");
  EXPECT_EQ(value_text(Schedule{After{5, UtcTime{0, 0}}}),
            R"({"kind":"after","registered_at":"1970-01-01T00:00:00Z","seconds":5})");
  EXPECT_EQ(value_text(BackoffStrategy{Linear{1, 2, 3}}),
            R"({"base_seconds":1,"kind":"linear","max_seconds":3,"step_seconds":2})");
  const TimerSpec spec{"nightly", {Cron{"0 2 * * *"}}, RetryPolicy{}, "UTC", t0()};
  EXPECT_EQ(compact(spec),
            R"({"id":"nightly","schedule":{"kind":"cron","expr":"0 2 * * *"},"retry":{"max_attempts":3,"backoff":)"
            R"({"kind":"exponential","base_seconds":30,"max_seconds":3600}},"timezone":"UTC",)"
            R"("created_at":"2025-03-01T08:00:00.123456700Z"})");
  EXPECT_EQ(value_text(spec),
            R"({"created_at":"2025-03-01T08:00:00.123456700Z","id":"nightly","retry":{"backoff":{"base_seconds":30,)"
            R"("kind":"exponential","max_seconds":3600},"max_attempts":3},"schedule":{"expr":"0 2 * * *","kind":"cron"},)"
            R"("timezone":"UTC"})");
  std::string pretty;
  json::Writer pw = json::Writer::pretty(pretty);
  serialize(pw, RetryPolicy{2, {Fixed{5}}});
  // Pretty output indents two spaces per level and writes ": " between key and value.
  EXPECT_EQ(pretty, "{\n  \"max_attempts\": 2,\n  \"backoff\": {\n    \"kind\": \"fixed\",\n    \"seconds\": 5\n  }\n}");
  EXPECT_EQ(compact(TimerState::Orphaned), R"("Orphaned")");
}

// A fresh TimerStatus dumps as state "Scheduled" with retries_last_7d 0. Every unset optional
// appears as null.
TEST(RecordsJson, StatusRow) {
  TimerStatus s;
  s.id = "t1";
  s.fn_name = "job";
  s.next_run_at = *parse_time("2025-03-01T08:00:00Z");
  EXPECT_EQ(serialize(s).dump(),
            R"({"fn_name":"job","id":"t1","last_duration_ms":null,"last_run_at":null,"last_status":null,)"
            R"("next_run_at":"2025-03-01T08:00:00Z","retries_last_7d":0,"state":"Scheduled"})");
  s.state = TimerState::Dead;
  s.fn_name.reset();
  // 5,000,000 ns is 5 ms, which is written as ".005".
  s.last_run_at = UtcTime{0, 5'000'000};
  s.last_duration_ms = 12;
  s.last_status = "FAILED: boom";
  s.next_run_at.reset();
  s.retries_last_7d = 4;
  EXPECT_EQ(serialize(s).dump(),
            R"({"fn_name":null,"id":"t1","last_duration_ms":12,"last_run_at":"1970-01-01T00:00:00.005Z",)"
            R"("last_status":"FAILED: boom","next_run_at":null,"retries_last_7d":4,"state":"Dead"})");
}

// Among the readable cases, the tag may follow the fields, unknown keys are ignored, and an array
// gives tag then fields. Tags are case-sensitive, and any float is refused as u64, even 30.0 or
// 3e1. 2^64 overflows into a float. A time with no zone is reported as premature end of input.
TEST(RecordsJson, ScheduleReading) {
  // Messages are the same on both paths; the text path places what it finds while reading (a
  // variant's own field errors come from the buffer and, at the top level, stay unplaced).
  struct Case {
    std::string text;
    std::string error;  // "" = reads
  } cases[] = {
      {R"({"seconds":60,"kind":"every"})", ""},
      {R"({"kind":"cron","expr":"0 9 * * *","seconds":5,"note":"x"})", ""},
      {R"(["every",60])", ""},
      {R"({"kind":"Cron","expr":"0 9 * * *"})", "unknown variant `Cron`, expected one of `cron`, `every`, `at`, `after`"},
      {R"({"kind":" at","at":"2025-03-01T08:00:00Z"})", "unknown variant ` at`, expected one of `cron`, `every`, `at`, `after`"},
      {R"({"expr":"0 9 * * *"})", "missing field `kind`"},
      {R"({"kind":"cron"})", "missing field `expr`"},
      {R"({"kind":"after","registered_at":"2025-03-01T08:00:00Z"})", "missing field `seconds`"},
      {R"({"kind":"cron","kind":"every","expr":"x"})", "duplicate field `kind`"},
      {R"({"kind":"every","seconds":1,"seconds":2})", "duplicate field `seconds`"},
      {R"({"kind":"every","seconds":30.0})", "invalid type: floating point `30.0`, expected u64"},
      {R"({"kind":"every","seconds":3e1})", "invalid type: floating point `30.0`, expected u64"},
      {R"({"kind":"every","seconds":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"kind":"every","seconds":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"every","seconds":"30"})", "invalid type: string \"30\", expected u64"},
      {R"({"kind":"at","at":"2025-03-01T08:00:00"})", "premature end of input"},
      {R"({"kind":"at","at":5})", "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {R"(["after",60])", "invalid length 1, expected struct variant Schedule::After with 2 elements"},
      {R"(["cron"])", "invalid length 0, expected struct variant Schedule::Cron with 1 element"},
      {R"(["every",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"([])", "missing field `kind`"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum Schedule"},
  };
  // The buffered message must match exactly. From the text path, only the leading part is
  // compared, since a position may follow.
  for (const auto& c : cases) {
    const std::string buffered = from_buffered<Schedule>(c.text);
    const std::string text = from_text<Schedule>(c.text);
    if (c.error.empty()) {
      EXPECT_EQ(buffered, "OK") << c.text;
      EXPECT_EQ(text, "OK") << c.text;
    } else {
      EXPECT_EQ(buffered, c.error) << c.text;
      EXPECT_EQ(text.substr(0, c.error.size()), c.error) << c.text;
    }
  }
  Schedule s;
  ASSERT_EQ(from_text(R"({"seconds":60,"kind":"every"})", &s), "OK");
  EXPECT_EQ(s, Schedule{Every{60}});
  EXPECT_EQ(compact(s), R"({"kind":"every","seconds":60})");
  ASSERT_EQ(from_text(R"({"kind":"cron","expr":"0 9 * * *","seconds":5,"note":"x"})", &s), "OK");
  // Unknown keys read earlier are dropped when the value is written again.
  EXPECT_EQ(compact(s), R"({"kind":"cron","expr":"0 9 * * *"})");
}

// Integer tags are accepted only on the buffered path. A negative tag is a type error, while a tag
// too large for the enum is a value error naming its range.
TEST(RecordsJson, IntegerTagsOnlyFromABufferedValue) {
  Schedule s;
  ASSERT_EQ(from_buffered(R"({"kind":0,"expr":"0 9 * * *"})", &s), "OK");
  EXPECT_EQ(s, Schedule{Cron{"0 9 * * *"}});
  ASSERT_EQ(from_buffered(R"([3,5,"2025-03-01T08:00:00Z"])", &s), "OK");
  EXPECT_EQ(s, (Schedule{After{5, *parse_time("2025-03-01T08:00:00Z")}}));
  EXPECT_EQ(from_buffered<Schedule>(R"({"kind":4,"expr":"x"})"),
            "invalid value: integer `4`, expected variant index 0 <= i < 4");
  EXPECT_EQ(from_buffered<BackoffStrategy>(R"({"kind":3,"seconds":1})"),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
  EXPECT_EQ(from_buffered<Schedule>(R"({"kind":-1,"expr":"x"})"), "invalid type: integer `-1`, expected variant identifier");
  // The text path refuses the integer tag at column 9, where the 0 stands.
  EXPECT_EQ(from_text<Schedule>(R"({"kind":0,"expr":"0 9 * * *"})"),
            "invalid type: integer `0`, expected variant identifier at line 1 column 9");
}

// The cases cover missing and duplicate fields, u32 overflow, the array form with five elements,
// and wrong value types. Expected messages carry no position.
TEST(RecordsJson, SpecAndPolicyReading) {
  const std::string tail = R"("timezone":"UTC","created_at":"2025-03-01T08:00:00Z")";
  const std::string retry = R"("retry":{"max_attempts":3,"backoff":{"kind":"fixed","seconds":1}})";
  struct Case {
    std::string text;
    std::string error;  // message without position; "" = reads
  } cases[] = {
      {R"({"id":"a","schedule":{"kind":"every","seconds":1},)" + retry + "," + tail + "}", ""},
      {R"({"id":"a","schedule":{"kind":"every","seconds":1},)" + retry + R"(,"timezone":"UTC"})",
       "missing field `created_at`"},
      {R"({"schedule":{"kind":"every","seconds":1},)" + retry + R"(,"created_at":"2025-03-01T08:00:00Z"})",
       "missing field `id`"},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"id":"a","schedule":{"kind":"every","seconds":1},"retry":{"max_attempts":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"a","schedule":{"kind":"every","seconds":1},"retry":{"max_attempts":0,"backoff":{"kind":"fixed","seconds":1}},)" +
           tail + "}",
       ""},
      {R"({"id":"a","schedule":{"kind":"every","seconds":1},"retry":[],)" + tail + "}",
       "invalid length 0, expected struct RetryPolicy with 2 elements"},
      {R"({"id":"a","schedule":{"kind":"every","seconds":1},"retry":null})", "invalid type: null, expected struct RetryPolicy"},
      {R"(["a",["every",1],[3,["fixed",1]],"UTC","2025-03-01T08:00:00Z"])", ""},
      {R"(["a",["every",1],[3,["fixed",1]],"UTC"])", "invalid length 4, expected struct TimerSpec with 5 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct TimerSpec"},
      {R"({"id":7})", "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    const std::string buffered = from_buffered<TimerSpec>(c.text);
    const std::string text = from_text<TimerSpec>(c.text);
    if (c.error.empty()) {
      EXPECT_EQ(buffered, "OK") << c.text;
      EXPECT_EQ(text, "OK") << c.text;
    } else {
      EXPECT_EQ(buffered, c.error) << c.text;
      EXPECT_EQ(text.substr(0, c.error.size()), c.error) << c.text;
    }
  }
  // Too many elements: from text the reader sees trailing characters, from a buffer the length.
  const std::string six = R"(["a",["every",1],[3,["fixed",1]],"UTC","2025-03-01T08:00:00Z",1])";
  // In text, the sixth element starts at column 63, after the reader has taken five fields and
  // expected the closing bracket.
  EXPECT_EQ(from_text<TimerSpec>(six), "trailing characters at line 1 column 63");
  EXPECT_EQ(from_buffered<TimerSpec>(six), "invalid length 6, expected 5 elements in sequence");
}

TEST(RecordsJson, TextPositionsOfBufferedEnumErrors) {
  // An enum inside a record read from text is buffered: its field errors surface once its
  // object is read, and the enclosing record's closing brace is consumed when it comes next.
  EXPECT_EQ(from_text<TimerSpec>(R"({"schedule":{"kind":"every"},"id":"a"})"),
            "missing field `seconds` at line 1 column 28");
  EXPECT_EQ(from_text<TimerSpec>(R"({"id":"a","schedule":{"kind":"every"}})"),
            "missing field `seconds` at line 1 column 38");
  EXPECT_EQ(from_text<TimerSpec>(R"({"id":"a","schedule":{"kind":"every","seconds":1.5,"x":[}})"),
            "expected value at line 1 column 57");
}

// A state reads from a bare string or from a one-key object whose value is null. Names are
// case-sensitive, and numbers, arrays and booleans fail at column 1.
TEST(RecordsJson, TimerStateFromText) {
  struct Case {
    std::string text;
    std::string result;
  } cases[] = {
      {R"("Retrying")", "OK"},
      {R"({"Running":null})", "OK"},
      {R"("running")",
       "unknown variant `running`, expected one of `Scheduled`, `Running`, `Retrying`, `Dead`, `Orphaned`, `Paused`, "
       "`Cancelled` at line 1 column 9"},
      {"5", "expected value at line 1 column 1"},
      {"[]", "expected value at line 1 column 1"},
      {"true", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_text<TimerState>(c.text), c.result) << c.text;
  TimerState s;
  ASSERT_EQ(from_text(R"({"Running":null})", &s), "OK");
  EXPECT_EQ(s, TimerState::Running);
  // All seven states round-trip through compact text.
  for (int i = 0; i < 7; ++i) {
    const auto st = static_cast<TimerState>(i);
    ASSERT_EQ(from_text(compact(st), &s), "OK");
    EXPECT_EQ(s, st);
  }
}

// Each clone equals its source, and all thirteen sample specs differ from each other pairwise.
TEST(RecordsJson, SpecEqualityAndClone) {
  const auto specs = sample_specs();
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const TimerSpec copy = specs[i].clone();
    EXPECT_EQ(copy, specs[i]);
    for (std::size_t j = 0; j < specs.size(); ++j)
      if (i != j) {
        EXPECT_NE(specs[i], specs[j]);
      }
  }
  TimerSpec a = specs[0].clone();
  // A one-nanosecond change in created_at is enough to make specs unequal.
  a.created_at.nanos += 1;
  EXPECT_NE(a, specs[0]);
  a = specs[0].clone();
  // Changing only the backoff alternative also breaks equality.
  a.retry.backoff.v = Linear{1, 2, 3};
  EXPECT_NE(a, specs[0]);
}

}  // namespace
}  // namespace vesk
