/*
 * Checks next_run_after and parse_duration against fixed tables of expected times, errors and
 * durations, compared through a readable text form. The tables cover cron fields, zone offsets,
 * clock changes, the 1970 and 2100 limits of cron, the year-9999 limit and overflow-free interval
 * arithmetic. A randomized cross-check builds cron texts together with the value sets they allow.
 * It finds the first matching local minute by brute force, keeps only local times that name
 * exactly one instant, and expects next_run_after to agree.
 */
#include "schedule.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "utc_time.h"
#include "zones.h"

namespace vesk {
namespace {

// Seconds since the epoch of a civil UTC time. Hours, minutes and seconds are not range-checked,
// so overflowing fields roll into the next day; civil(1970, 1, 2) is 86400.
std::int64_t civil(std::int64_t y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

UtcTime utc(std::int64_t y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, std::uint32_t ns = 0) {
  return UtcTime{civil(y, mo, d, h, mi, s), ns};
}

std::string show(const std::optional<UtcTime>& t) {
  if (!t) return "none";
  // Floor division, so negative seconds land in the day before: -1 gives day -1 and 86399 seconds
  // into it.
  const std::int64_t day = t->seconds >= 0 ? t->seconds / 86400 : (t->seconds - 86399) / 86400;
  const std::int64_t sod = t->seconds - day * 86400;
  const CivilDate c = civil_from_days(day);
  char buf[80];
  // Fixed-width text with all nine fraction digits, so the comparisons print readable instants and
  // distinguish nanoseconds.
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%09uZ", static_cast<long long>(c.year),
                c.month, c.day, static_cast<long long>(sod / 3600), static_cast<long long>(sod / 60 % 60),
                static_cast<long long>(sod % 60), t->nanos);
  return buf;
}

// The cron text is used as given; no parsing happens until next_run_after.
Schedule cron(const char* expr) { return Schedule{Cron{expr}}; }

struct Case {
  const char* what;
  Schedule schedule;
  const char* zone;
  UtcTime reference;
  std::optional<UtcTime> want;
};

TEST(NextRunAfter, Table) {
  // Day-of-week numbering runs 1 = Sunday to 7 = Saturday. Zone offsets move the UTC result: 09:00
  // in Berlin winter (UTC+1) is 08:00Z, and 09:00 in Kolkata (UTC+5:30) is 03:30Z. A skipped or
  // repeated local time is passed over for that day, so the Berlin gap case lands on 02:30 CEST
  // the next day, which is 00:30Z. Every keeps the reference's fraction, while cron results always
  // have zero nanoseconds. INT64_MIN plus 2^63 seconds is exactly the epoch, and the unsigned room
  // computation allows this without overflow.
  const Case cases[] = {
      // Cron basics in UTC. 2025-03-01 is a Saturday.
      {"day 1 is Sunday", cron("0 9 * * 1"), "UTC", utc(2025, 3, 1, 12), utc(2025, 3, 2, 9)},
      {"day 7 is Saturday", cron("0 9 * * 7"), "UTC", utc(2025, 3, 2, 12), utc(2025, 3, 8, 9)},
      {"sun", cron("0 9 * * sun"), "UTC", utc(2025, 3, 1, 12), utc(2025, 3, 2, 9)},
      {"SUNDAY", cron("0 9 * * SUNDAY"), "UTC", utc(2025, 3, 1, 12), utc(2025, 3, 2, 9)},
      {"weekdays", cron("0 9 * * 2-6"), "UTC", utc(2025, 3, 1, 12), utc(2025, 3, 3, 9)},
      {"four fields", cron("0 9 * *"), "UTC", utc(2025, 3, 1, 12), utc(2025, 3, 2, 9)},
      {"reference on the match", cron("0 9 * * *"), "UTC", utc(2025, 3, 1, 9), utc(2025, 3, 2, 9)},
      {"half a second before", cron("0 9 * * *"), "UTC", utc(2025, 3, 1, 8, 59, 59, 500'000'000),
       utc(2025, 3, 1, 9)},
      {"a nanosecond after", cron("0 9 * * *"), "UTC", utc(2025, 3, 1, 9, 0, 0, 1), utc(2025, 3, 2, 9)},
      {"every quarter hour", cron("*/15 * * * *"), "UTC", utc(2025, 3, 1, 12, 15), utc(2025, 3, 1, 12, 30)},
      {"31st from February", cron("0 9 31 * *"), "UTC", utc(2025, 2, 10), utc(2025, 3, 31, 9)},
      {"30 February", cron("0 9 30 2 *"), "UTC", utc(2025, 1, 1), std::nullopt},
      {"both day fields", cron("0 9 13 * 6"), "UTC", utc(2025, 1, 1), utc(2025, 6, 13, 9)},
      {"29 February", cron("0 0 29 2 *"), "UTC", utc(2025, 1, 1), utc(2028, 2, 29)},
      {"last run before 2101", cron("0 9 * * *"), "UTC", utc(2100, 12, 31, 8), utc(2100, 12, 31, 9)},
      {"nothing after 2100", cron("0 9 * * *"), "UTC", utc(2100, 12, 31, 9), std::nullopt},
      {"reference far beyond 2100", cron("0 9 * * *"), "UTC", UtcTime{INT64_MAX, 999'999'999}, std::nullopt},
      {"reference before 1970", cron("0 9 * * *"), "UTC", utc(1900, 5, 5), utc(1970, 1, 1, 9)},
      {"reference far before 1970", cron("0 9 * * *"), "UTC", UtcTime{INT64_MIN, 0}, utc(1970, 1, 1, 9)},
      // Zones: offsets apply to the local fields.
      {"Berlin winter", cron("0 9 * * *"), "Europe/Berlin", utc(2025, 1, 10, 12), utc(2025, 1, 11, 8)},
      {"Berlin summer", cron("0 9 * * *"), "Europe/Berlin", utc(2025, 7, 10, 12), utc(2025, 7, 11, 7)},
      {"Kolkata", cron("0 9 * * *"), "Asia/Kolkata", utc(2025, 7, 10, 12), utc(2025, 7, 11, 3, 30)},
      {"Etc/UTC", cron("0 9 * * *"), "Etc/UTC", utc(2025, 7, 10, 12), utc(2025, 7, 11, 9)},
      // Spring forward: the skipped local time does not run that day.
      {"Berlin gap", cron("30 2 * * *"), "Europe/Berlin", utc(2025, 3, 29, 11), utc(2025, 3, 31, 0, 30)},
      {"New York gap", cron("30 2 * * *"), "America/New_York", utc(2025, 3, 8, 17), utc(2025, 3, 10, 6, 30)},
      {"hourly over a gap", cron("0 * * * *"), "Europe/Berlin", utc(2025, 3, 30, 0, 30), utc(2025, 3, 30, 1)},
      // Fall back: the repeated local time runs neither time that day.
      {"Berlin overlap", cron("30 2 * * *"), "Europe/Berlin", utc(2025, 10, 25, 10), utc(2025, 10, 27, 1, 30)},
      {"New York overlap", cron("30 1 * * *"), "America/New_York", utc(2025, 11, 1, 16), utc(2025, 11, 3, 6, 30)},
      {"hourly over an overlap", cron("0 * * * *"), "America/New_York", utc(2025, 11, 2, 4, 30),
       utc(2025, 11, 2, 7)},
      {"every minute in an overlap", cron("* * * * *"), "America/New_York", utc(2025, 11, 2, 4, 59, 30),
       utc(2025, 11, 2, 7)},
      {"summer time after 2037", cron("0 9 * * *"), "Europe/Berlin", utc(2050, 7, 10, 12), utc(2050, 7, 11, 7)},
      {"gap after 2037", cron("30 2 * * *"), "Europe/Berlin", utc(2060, 3, 27, 11), utc(2060, 3, 29, 0, 30)},
      {"a day that does not exist", cron("0 12 * * *"), "Pacific/Apia", utc(2011, 12, 29, 23), utc(2011, 12, 30, 22)},
      // Intervals and one-shots.
      {"every 60 s keeps the fraction", Schedule{Every{60}}, "UTC", utc(2025, 3, 1, 12, 0, 0, 250'000'000),
       utc(2025, 3, 1, 12, 1, 0, 250'000'000)},
      {"every 0 s", Schedule{Every{0}}, "UTC", utc(2025, 3, 1, 12, 0, 0, 7), utc(2025, 3, 1, 12, 0, 0, 7)},
      {"every, zone ignored", Schedule{Every{3600}}, "Asia/Kolkata", utc(2025, 3, 1, 12), utc(2025, 3, 1, 13)},
      {"at equal", Schedule{At{utc(2025, 3, 1, 12)}}, "UTC", utc(2025, 3, 1, 12), std::nullopt},
      {"at 1 ns later", Schedule{At{utc(2025, 3, 1, 12, 0, 0, 1)}}, "UTC", utc(2025, 3, 1, 12),
       utc(2025, 3, 1, 12, 0, 0, 1)},
      {"at earlier", Schedule{At{utc(2025, 3, 1, 11)}}, "UTC", utc(2025, 3, 1, 12), std::nullopt},
      {"after pending", Schedule{After{60, utc(2025, 3, 1, 12)}}, "UTC", utc(2025, 3, 1, 12, 0, 30),
       utc(2025, 3, 1, 12, 1)},
      {"after reached", Schedule{After{60, utc(2025, 3, 1, 12)}}, "UTC", utc(2025, 3, 1, 12, 1), std::nullopt},
      // Runs end with the year 9999: a time past it could not be written and read back, so a run
      // due later is none, whatever the kind. Interval arithmetic never wraps.
      {"every to the last second of 9999", Schedule{Every{253'402'300'799}}, "UTC", UtcTime{0, 999'999'999},
       utc(9999, 12, 31, 23, 59, 59, 999'999'999)},
      {"every one second past it", Schedule{Every{253'402'300'800}}, "UTC", UtcTime{0, 0}, std::nullopt},
      {"every from far before 1970", Schedule{Every{UINT64_MAX}}, "UTC", UtcTime{INT64_MIN, 0}, std::nullopt},
      {"every 2^63 s from far before 1970", Schedule{Every{1ull << 63}}, "UTC", UtcTime{INT64_MIN, 0}, UtcTime{0, 0}},
      {"every 100000000 days", Schedule{Every{100'000'000ull * 86'400}}, "UTC", utc(2025, 1, 1), std::nullopt},
      {"every 0 s from the last instant", Schedule{Every{0}}, "UTC", utc(9999, 12, 31, 23, 59, 59, 999'999'999),
       utc(9999, 12, 31, 23, 59, 59, 999'999'999)},
      {"every 0 s from past the last instant", Schedule{Every{0}}, "UTC", utc(10000, 1, 1), std::nullopt},
      {"interval of 2^63 ms", Schedule{Every{9'223'372'036'854'775}}, "UTC", utc(2025, 1, 1), std::nullopt},
      {"after to the last second of 9999", Schedule{After{86'400, utc(9999, 12, 30, 23, 59, 59)}}, "UTC",
       utc(2025, 1, 1), utc(9999, 12, 31, 23, 59, 59)},
      {"after one second past it", Schedule{After{86'401, utc(9999, 12, 30, 23, 59, 59)}}, "UTC", utc(2025, 1, 1),
       std::nullopt},
      {"at the last instant", Schedule{At{utc(9999, 12, 31, 23, 59, 59, 999'999'999)}}, "UTC", utc(2025, 1, 1),
       utc(9999, 12, 31, 23, 59, 59, 999'999'999)},
      {"at past the last instant", Schedule{At{utc(10000, 1, 1)}}, "UTC", utc(2025, 1, 1), std::nullopt},
      {"interval too long", Schedule{Every{9'223'372'036'854'776}}, "UTC", utc(2025, 1, 1), std::nullopt},
      {"largest interval", Schedule{Every{UINT64_MAX}}, "UTC", utc(2025, 1, 1), std::nullopt},
      {"result past the largest time", Schedule{Every{60}}, "UTC", UtcTime{INT64_MAX - 59, 0}, std::nullopt},
      {"after too long", Schedule{After{UINT64_MAX, utc(2025, 1, 1)}}, "UTC", utc(2025, 1, 1), std::nullopt},
      {"after past the largest time", Schedule{After{100, UtcTime{INT64_MAX - 50, 0}}}, "UTC", utc(2025, 1, 1),
       std::nullopt},
  };
  // Results are compared through show(), so an empty result prints as "none" and mismatches read
  // as times.
  for (const Case& c : cases) {
    Result<std::optional<UtcTime>> r = next_run_after(c.schedule, c.reference, c.zone);
    // A failure here prints the error message together with the case name.
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(show(*r), show(c.want)) << c.what;
  }
}

// Each refusal is matched by its full message text, including the kind prefix.
TEST(NextRunAfter, Errors) {
  struct ErrCase {
    Schedule schedule;
    const char* zone;
    const char* message;
  };
  // Every refused cron text produces this same message, whatever made it invalid.
  const char* kCron = "invalid cron expression: Invalid expression: Invalid cron expression.";
  const ErrCase cases[] = {
      // The zone is checked first and for every kind.
      {Schedule{Every{60}}, "utc", "invalid timezone: utc"},
      {Schedule{At{utc(2030, 1, 1)}}, "Local", "invalid timezone: Local"},
      {Schedule{After{5, utc(2030, 1, 1)}}, "+02:00", "invalid timezone: +02:00"},
      {cron("not cron"), "Mars/Olympus", "invalid timezone: Mars/Olympus"},
      {cron("0 9 * * 0"), "UTC", kCron},
      {cron("@daily"), "UTC", kCron},
      {cron("0 9 * * * 2030"), "Europe/Berlin", kCron},
      {cron("-5 * * * *"), "UTC", kCron},  // the fixed second cannot be written
  };
  for (const ErrCase& c : cases) {
    // The reference is irrelevant here, since each case fails before any time is computed.
    Result<std::optional<UtcTime>> r = next_run_after(c.schedule, utc(2025, 1, 1), c.zone);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ParseDuration, Table) {
  struct Ok {
    const char* text;
    std::uint64_t seconds;
  };
  // Leading zeros are accepted ("007h" is 7 × 3600 = 25200). 213503982334601 days × 86400 =
  // 18446744073709526400 still fits in 64 bits; one more day overflows and appears among the
  // refusals below.
  const Ok ok[] = {
      {" 90s ", 90}, {"+5m", 300}, {"007h", 25200}, {"0s", 0}, {"1d", 86400},
      {"18446744073709551615s", 18446744073709551615ULL}, {"\t\n 2h\r", 7200},
      {"\xe3\x80\x80" "3m\xc2\xa0", 180},  // ideographic space and no-break space around it
      {"213503982334601d", 213503982334601ULL * 86400},
  };
  for (const Ok& c : ok) {
    Result<std::uint64_t> r = parse_duration(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.seconds) << c.text;
  }
  struct Bad {
    const char* text;
    const char* detail;
  };
  // The detail carries the trimmed text, so "   " reports an empty text. Only a lower-case unit
  // letter counts, and only "+" is allowed as a sign. "5ms" ends in s, but "5m" is not all digits.
  const Bad bad[] = {
      {"5", "duration must end with s/m/h/d: 5"},
      {"", "duration must end with s/m/h/d: "},
      {"   ", "duration must end with s/m/h/d: "},
      {"5M", "duration must end with s/m/h/d: 5M"},
      {" 5 x ", "duration must end with s/m/h/d: 5 x"},
      {"5s\xc3\xa9", "duration must end with s/m/h/d: 5s\xc3\xa9"},
      {"s", "invalid duration: s"},
      {"+s", "invalid duration: +s"},
      {"-s", "invalid duration: -s"},
      {"-5m", "invalid duration: -5m"},
      {"++5m", "invalid duration: ++5m"},
      {"1.5h", "invalid duration: 1.5h"},
      {"5 s", "invalid duration: 5 s"},
      {"5ms", "invalid duration: 5ms"},
      {"\xd9\xa5s", "invalid duration: \xd9\xa5s"},  // a non-ASCII digit
      {"18446744073709551616s", "invalid duration: 18446744073709551616s"},
      {"213503982334602d", "invalid duration: 213503982334602d"},
  };
  for (const Bad& c : bad) {
    Result<std::uint64_t> r = parse_duration(c.text);
    ASSERT_FALSE(r) << c.text;
    // Duration failures use the InvalidCron kind as well.
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidCron);
    EXPECT_EQ(r.error().detail, c.detail);
  }
  // message() puts the kind's prefix in front of the detail.
  EXPECT_EQ(parse_duration("5").error().message(), "invalid cron expression: duration must end with s/m/h/d: 5");
}

// ---- Cross-check against a naive scan --------------------------------------------------------
//
// Random expressions are generated together with the sets they stand for, so the scan below
// does not rely on the parser. The scan walks local time minute by minute and decides whether a
// local time names exactly one instant from the UTC-to-local direction only.

struct FieldSpec {
  // Inclusive value range; `question` allows "?" wherever "*" may appear.
  int lo, hi;
  bool question;
  std::vector<std::vector<std::string>> names;  // names[v - lo]: the spellings of value v
};

class ExprGen {
 public:
  // A fixed seed makes every generated case, and so every failure, reproducible.
  explicit ExprGen(std::uint64_t seed) : rng_(seed) {}
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return pick(1, 100) <= percent; }
  std::mt19937_64& rng() { return rng_; }

  // Returns the field's text and fills `allowed`, indexed by value itself (size hi + 1, entries
  // below lo unused), with the union of what its elements permit.
  std::string field(const FieldSpec& f, int star_percent, std::vector<bool>& allowed) {
    allowed.assign(static_cast<std::size_t>(f.hi + 1), false);
    // `star_percent` is the chance that the whole range is allowed, written as "*" or sometimes
    // "?".
    if (chance(star_percent)) {
      for (int v = f.lo; v <= f.hi; ++v) allowed[v] = true;
      return f.question && chance(30) ? "?" : "*";
    }
    std::string out;
    const int n = pick(1, 3);
    // One to three elements joined by commas; the allowed set is their union.
    for (int k = 0; k < n; ++k) {
      const std::string e = element(f, allowed);
      if (k > 0) {
        // White space may surround "," only between numbers and names.
        const bool pad = std::isalnum(static_cast<unsigned char>(out.back())) &&
                         std::isalnum(static_cast<unsigned char>(e.front())) && chance(20);
        out += pad ? " , " : ",";
      }
      out += e;
    }
    return out;
  }

 private:
  std::mt19937_64 rng_;

  std::string value(const FieldSpec& f, int v, bool named) {
    // An occasional leading zero ("07") checks that such numbers are read as decimal values.
    if (!named) return (chance(10) ? "0" : "") + std::to_string(v);
    const auto& spellings = f.names[static_cast<std::size_t>(v - f.lo)];
    std::string s = spellings[static_cast<std::size_t>(pick(0, static_cast<int>(spellings.size()) - 1))];
    for (char& c : s) {
      // Letters are upper-cased at random, since names are matched without regard to case (the
      // table accepts "SUNDAY").
      if (chance(30)) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return s;
  }

  std::string element(const FieldSpec& f, std::vector<bool>& allowed) {
    const bool named = !f.names.empty() && chance(40);
    // Kinds: 0 a single value, 1 a range, 2 a star with a step, 3 a start with a step up to hi, 4
    // a range with a step.
    const int kind = pick(0, 4);
    const int a = pick(f.lo, f.hi);
    const int b = pick(a, f.hi);
    // Steps can exceed the field's width by one (up to 61 for minutes), so only the first value is
    // allowed in that case.
    const int step = pick(1, f.hi - f.lo + 2);
    auto allow = [&](int from, int to, int by) {
      for (int v = from; v <= to; v += by) allowed[v] = true;
    };
    const std::string dash = chance(15) ? " - " : "-";
    switch (kind) {
      case 0: allow(a, a, 1); return value(f, a, named);
      case 1: allow(a, b, 1); return value(f, a, named) + dash + value(f, b, named);
      case 2: allow(f.lo, f.hi, step); return std::string(f.question && chance(30) ? "?" : "*") + "/" + std::to_string(step);
      // The start of "a/step" is always written as a number, never as a name.
      case 3: allow(a, f.hi, step); return value(f, a, false) + "/" + std::to_string(step);
      default: allow(a, b, step); return value(f, a, named) + dash + value(f, b, named) + "/" + std::to_string(step);
    }
  }
};

// The sets each field allows, indexed by value; an expression matches where all five hold.
struct Expected {
  std::vector<bool> minute, hour, dom, month, dow;
};

// Whether local time `t` names exactly one instant, and which, judged from utc_to_local alone.
std::optional<std::int64_t> unique_instant(const Zone& z, std::int64_t t) {
  std::set<std::int64_t> offsets;
  // Samples the offsets in effect 12 h and 36 h before and after `t`, so every offset that could
  // map some instant onto this local time is collected.
  for (std::int64_t dx : {-36 * 3600, -12 * 3600, 0, 12 * 3600, 36 * 3600}) {
    offsets.insert(utc_to_local(z, t + dx) - (t + dx));
  }
  int count = 0;
  std::int64_t found = 0;
  for (std::int64_t o : offsets) {
    // No match means `t` falls in a gap, and two matches mean it falls in an overlap; only exactly
    // one match is accepted.
    if (utc_to_local(z, t - o) == t) ++count, found = t - o;
  }
  return count == 1 ? std::optional<std::int64_t>{found} : std::nullopt;
}

TEST(NextRunAfter, AgreesWithANaiveMinuteScan) {
  const std::vector<std::vector<std::string>> months = {
      {"jan", "january"}, {"feb", "february"}, {"mar", "march"}, {"apr", "april"}, {"may"},
      {"jun", "june"},    {"jul", "july"},     {"aug", "august"}, {"sep", "september"},
      {"oct", "october"}, {"nov", "november"}, {"dec", "december"}};
  const std::vector<std::vector<std::string>> days = {
      {"sun", "sunday"}, {"mon", "monday"}, {"tue", "tues", "tuesday"}, {"wed", "wednesday"},
      {"thu", "thurs", "thursday"}, {"fri", "friday"}, {"sat", "saturday"}};
  // Day names start at Sunday, so value 1 is Sunday, matching the table cases.
  const FieldSpec minute{0, 59, false, {}}, hour{0, 23, false, {}}, dom{1, 31, true, {}},
      month{1, 12, false, months}, dow{1, 7, true, days};
  const char* zones[] = {"UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Kolkata",
                         "America/St_Johns", "Pacific/Apia", "Europe/London", "America/Sao_Paulo",
                         "Pacific/Chatham", "Africa/Casablanca", "America/Havana", "Antarctica/Troll",
                         "Asia/Kathmandu", "America/Santiago"};
  // The scan stops four local days past the start.
  constexpr std::int64_t kWindow = 4 * 86400;

  ExprGen gen(20250301);
  int matched = 0;
  for (int iter = 0; iter < 400; ++iter) {
    Expected e;
    std::vector<std::string> fields = {gen.field(minute, 10, e.minute), gen.field(hour, 25, e.hour),
                                       gen.field(dom, 70, e.dom), gen.field(month, 75, e.month)};
    const bool four = gen.chance(20);
    if (four) {
      // With only four fields every weekday is allowed; eight entries cover indices 1 to 7.
      e.dow.assign(8, true);
    } else {
      fields.push_back(gen.field(dow, 55, e.dow));
    }
    // Leading tabs, wider separators and a trailing newline check that surrounding and repeated
    // white space is accepted.
    std::string expr = gen.chance(20) ? " \t" : "";
    for (std::size_t k = 0; k < fields.size(); ++k) expr += (k ? (gen.chance(20) ? " \t " : " ") : "") + fields[k];
    if (gen.chance(20)) expr += "\n";

    const char* zone_name = zones[gen.pick(0, static_cast<int>(std::size(zones)) - 1)];
    // Every listed name is expected to resolve, so the result is not checked.
    const Zone& zone = **find_zone(zone_name);
    UtcTime ref;
    if (gen.chance(50)) {
      ref.seconds = std::uniform_int_distribution<std::int64_t>(civil(1971, 1, 1), civil(2100, 12, 31))(gen.rng());
    } else {  // close to a change of the clocks
      // These months are when many of the listed zones change their clocks.
      const unsigned mo = std::vector<unsigned>{3, 4, 9, 10, 11}[static_cast<std::size_t>(gen.pick(0, 4))];
      ref.seconds = civil(gen.pick(1995, 2099), mo, static_cast<unsigned>(gen.pick(1, 28)), gen.pick(0, 23),
                          gen.pick(0, 59), gen.pick(0, 59));
    }
    ref.nanos = gen.chance(30) ? static_cast<std::uint32_t>(gen.pick(0, 999'999'999)) : 0;

    // The naive scan: every local minute from the start S over the window.
    const std::int64_t s = utc_to_local(zone, ref.seconds + 1);
    std::optional<std::int64_t> naive;
    // Rounds `s` up to a whole minute with floor semantics: s = 61 gives 120, s = 120 stays 120,
    // and s = -61 gives -60.
    for (std::int64_t t = (s + 59) / 60 * 60 - ((s + 59) % 60 < 0 ? 60 : 0); t <= s + kWindow; t += 60) {
      const std::int64_t day = t >= 0 ? t / 86400 : (t - 86399) / 86400;
      const std::int64_t sod = t - day * 86400;
      const CivilDate c = civil_from_days(day);
      // Matches the end-of-2100 limit of cron.
      if (c.year > 2100) break;
      // 1970-01-01 (day 0) was a Thursday: (0 + 4) % 7 + 1 = 5, which is Thursday in the 1 =
      // Sunday numbering.
      const int wd = static_cast<int>(((day + 4) % 7 + 7) % 7) + 1;
      // Local times before 1970 never match, as next_cron does not search there.
      if (c.year >= 1970 && e.minute[sod / 60 % 60] && e.hour[sod / 3600] && e.dom[c.day] && e.month[c.month] &&
          e.dow[wd]) {
        // A matching local time in a gap or overlap is skipped and the scan continues.
        if (auto u = unique_instant(zone, t)) {
          naive = *u;
          break;
        }
      }
    }

    Result<std::optional<UtcTime>> r = next_run_after(cron(expr.c_str()), ref, zone_name);
    ASSERT_TRUE(r) << "\"" << expr << "\" refused";
    const std::string where = "\"" + expr + "\" in " + zone_name + " after " + show(ref);
    if (naive) {
      ++matched;
      // Cron results carry no fraction, so the naive instant is compared with zero nanoseconds.
      EXPECT_EQ(show(*r), show(UtcTime{*naive, 0})) << where;
    } else if (*r) {
      // When nothing matched inside the window, a result is only allowed beyond it.
      EXPECT_GT(utc_to_local(zone, (*r)->seconds), s + kWindow) << where << " gave " << show(*r);
    }
  }
  EXPECT_GT(matched, 200);  // most cases must be decided inside the window to mean anything
}

}  // namespace
}  // namespace vesk
