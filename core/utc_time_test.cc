/*
 * Tests the UTC time text functions: the exact texts format_time writes for each fraction length
 * and year shape, lenient texts parse_time accepts, checked through the canonical text they format
 * back to, and the error text for each kind of bad input. It also round-trips times over the years
 * 0 to 9999, compares the two day counts, and checks the clock.
 */
#include "utc_time.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

// Builds the UtcTime of a UTC calendar time; the time-of-day terms are unsigned and add at most
// 86399 to the day count.
UtcTime at(std::int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, std::uint32_t ns = 0) {
  return UtcTime{days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s, ns};
}

// Covers the three fraction widths the formatter picks, zero-padded four-digit years, the instant
// before the epoch, and signed years outside 0..9999.
TEST(UtcTime, FormatFractionShapesAndYears) {
  struct Case {
    UtcTime t;
    const char* text;
  } cases[] = {
      {at(2025, 3, 1, 8, 0, 0), "2025-03-01T08:00:00Z"},
      {at(2025, 3, 1, 8, 0, 0, 250'000'000), "2025-03-01T08:00:00.250Z"},
      {at(2025, 3, 1, 8, 0, 0, 123'456'000), "2025-03-01T08:00:00.123456Z"},
      {at(2025, 3, 1, 8, 0, 0, 123'456'700), "2025-03-01T08:00:00.123456700Z"},
      {at(2025, 3, 1, 8, 0, 0, 1), "2025-03-01T08:00:00.000000001Z"},
      {at(2025, 3, 1, 8, 0, 0, 5'000'000), "2025-03-01T08:00:00.005Z"},
      {at(2025, 3, 1, 8, 0, 0, 1'000), "2025-03-01T08:00:00.000001Z"},
      {at(2025, 3, 1, 8, 0, 0, 999'999'999), "2025-03-01T08:00:00.999999999Z"},
      {at(42, 3, 1, 8, 0, 0), "0042-03-01T08:00:00Z"},
      {UtcTime{0, 0}, "1970-01-01T00:00:00Z"},
      {UtcTime{-1, 999'000'000}, "1969-12-31T23:59:59.999Z"},
      {at(0, 1, 1, 0, 0, 0), "0000-01-01T00:00:00Z"},
      {at(9999, 12, 31, 23, 59, 59), "9999-12-31T23:59:59Z"},
      {at(10000, 1, 1, 0, 0, 0), "+10000-01-01T00:00:00Z"},
      {at(-1, 12, 31, 0, 0, 0), "-0001-12-31T00:00:00Z"},
      {at(2024, 2, 29, 12, 30, 5), "2024-02-29T12:30:05Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_time(c.t), c.text);
}

// Each text is checked through its formatted form, which shows offsets applied, fraction digits
// beyond nine dropped, short fields padded and a leap second moved into the next minute.
TEST(UtcTime, ParseAcceptsLenientForms) {
  struct Case {
    const char* text;
    const char* written;
  } cases[] = {
      {"2025-03-01T10:00:00.5+02:00", "2025-03-01T08:00:00.500Z"},
      {"2025-03-01 10:00:00z", "2025-03-01T10:00:00Z"},
      {"2025-03-01t10:00:00 UTC", "2025-03-01T10:00:00Z"},
      {"2025-03-01T10:00:00 uTc  ", "2025-03-01T10:00:00Z"},
      {"2025-03-01T10:00:00.1234567891Z", "2025-03-01T10:00:00.123456789Z"},
      {"2025-03-01T10:00:00.12345678999999Z", "2025-03-01T10:00:00.123456789Z"},
      {"2025-3-1T1:2:3Z", "2025-03-01T01:02:03Z"},
      {" 2025 - 03 - 01T 10 : 00 : 00 Z", "2025-03-01T10:00:00Z"},
      {"2025-03-01T10:00:00-0130", "2025-03-01T11:30:00Z"},
      {"2025-03-01T10:00:00+01 : 30", "2025-03-01T08:30:00Z"},
      {"2025-03-01T10:00:00\xe2\x88\x92" "01:00", "2025-03-01T11:00:00Z"},
      {"2025-03-01T00:30:00+01:00", "2025-02-28T23:30:00Z"},
      {"+12025-03-01T10:00:00Z", "+12025-03-01T10:00:00Z"},
      {"-0044-03-15T12:00:00Z", "-0044-03-15T12:00:00Z"},
      {"0-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
      {"2025-03-01T10:00:00+23:59", "2025-02-28T10:01:00Z"},
  };
  for (const auto& c : cases) {
    auto t = parse_time(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error();
    EXPECT_EQ(format_time(*t), c.written) << c.text;
  }
}

// Each error text is matched exactly, so the order of checks in parse_time_into decides which text
// a case gets: "2025-03-01 T10:00:00Z" fails on 'T' as invalid, and "+24:00" passes the scanner
// but fails the offset range check.
TEST(UtcTime, ParseErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"2025-03-01T10:00:00", "premature end of input"},
      {"", "premature end of input"},
      {"2025-03-01", "premature end of input"},
      {"30", "premature end of input"},
      {"2025-03-01T10:00:00.", "premature end of input"},
      {"2025-03-01T10:00:00+02", "premature end of input"},
      {"2025-03-01T10:00:00+02:0", "premature end of input"},
      {"2025-03-01T10:00:00\xe2\x88\x92", "premature end of input"},
      {"2025/03/01T10:00:00Z", "input contains invalid characters"},
      {"20251-03-01T10:00:00Z", "input contains invalid characters"},
      {"2025-03-01X10:00:00Z", "input contains invalid characters"},
      {"2025-03-01 T10:00:00Z", "input contains invalid characters"},
      {"2025-03-01T10:00:00.Z", "input contains invalid characters"},
      {"2025-03-01T10:00:00,5Z", "input contains invalid characters"},
      // Bytes just above '9' (':' to '?') among the eight fraction digits read as one word.
      {"2025-03-01T10:00:00.123:5678Z", "input contains invalid characters"},
      {"2025-03-01T10:00:00.1234567?9Z", "input contains invalid characters"},
      {"2025-03-01T10:00:00+2:00", "input contains invalid characters"},
      {"2025-03-01T10:00:00GMT", "input contains invalid characters"},
      {"2025-03-01T10:00:00Z!", "trailing input"},
      {"2025-03-01T10:00:00Zulu", "trailing input"},
      {"2025-03-01T10:00:00+01:00:00", "trailing input"},
      {"2025-13-01T10:00:00Z", "input is out of range"},
      {"2025-00-01T10:00:00Z", "input is out of range"},
      {"2025-02-29T10:00:00Z", "input is out of range"},
      {"2025-04-31T10:00:00Z", "input is out of range"},
      {"2025-03-32T10:00:00Z", "input is out of range"},
      {"2025-03-01T24:00:00Z", "input is out of range"},
      {"2025-03-01T10:60:00Z", "input is out of range"},
      {"2025-03-01T10:00:61Z", "input is out of range"},
      {"2025-03-01T10:00:00+01:60", "input is out of range"},
      {"2025-03-01T10:00:00+24:00", "input is out of range"},
      {"+9999999999-03-01T10:00:00Z", "input is out of range"},
      {"+262143-12-31T23:59:59-01:00", "no possible date and time matching input"},
  };
  for (const auto& c : cases) {
    auto t = parse_time(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error(), c.error) << c.text;
  }
}

// Steps of 7,777,777 seconds, about 90 days, walk from year 0 to 9999, so every formatted text
// here has a four-digit year and ends in 'Z'.
TEST(UtcTime, RoundTripAcrossTheYears) {
  for (std::int64_t s = at(0, 1, 1, 0, 0, 0).seconds; s < at(9999, 12, 31, 0, 0, 0).seconds; s += 7'777'777) {
    // (s * 7919) % 1000000000 is negative before 1970; adding 1000000000 and taking the remainder
    // again keeps nanos in 0..999999999 and varies the fraction width from case to case.
    const UtcTime t{s, static_cast<std::uint32_t>((s * 7919) % 1'000'000'000 + 1'000'000'000) % 1'000'000'000};
    // Each text here is in the written form, so each read goes through parse_canonical's
    // fixed-position path.
    auto back = parse_time(format_time(t));
    ASSERT_TRUE(back) << format_time(t);
    EXPECT_EQ(*back, t) << format_time(t);
  }
}

TEST(UtcTime, FourDigitYearDayCountsAgreeWithTheGeneralOne) {
  // The log readers' unsigned day count covers the years 0 to 9999: the first and last day of
  // every month of each of them.
  for (unsigned y = 0; y <= 9999; ++y) {
    for (unsigned m = 1; m <= 12; ++m) {
      // Only the first and last day of each month are compared, 24 calls per year, which covers
      // every month boundary and February 29 of each leap year.
      for (unsigned d : {1u, days_in_month(y, m)}) {
        ASSERT_EQ(days_from_civil_0_9999(y, m, d), days_from_civil(y, m, d)) << y << "-" << m << "-" << d;
      }
    }
  }
}

TEST(UtcTime, NowIsCurrentAndFine) {
  const UtcTime a = UtcTime::now();
  // A reading later than 2024 and nanos below one second are all that can be checked of the live
  // clock.
  EXPECT_GT(a.seconds, at(2024, 1, 1, 0, 0, 0).seconds);
  EXPECT_LT(a.nanos, 1'000'000'000u);
}

}  // namespace
}  // namespace vesk
