/*
 * Tests ValueSet stepping across its three 64-bit words, which cron texts parse_cron accepts or
 * refuses, and how next_local_match walks the parsed sets forward. The helpers values and range
 * turn sets and spans into plain vectors, so each table case can be compared field by field. In
 * every table, each case is parsed first, and the search tests need that parse to succeed before
 * they search.
 */
#include "cron.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utc_time.h"

namespace vesk {
namespace {

// Lists the members in ascending order by calling next from lo, then from one past each value
// found, until next returns -1. This only works because every set here has lo >= 0, so -1 cannot
// be a member.
std::vector<int> values(const ValueSet& s) {
  std::vector<int> out;
  for (int v = s.next(s.lo()); v >= 0; v = s.next(v + 1)) out.push_back(v);
  return out;
}

// The inclusive span lo..hi as a vector, or an empty vector when lo > hi.
std::vector<int> range(int lo, int hi) {
  std::vector<int> out;
  for (int v = lo; v <= hi; ++v) out.push_back(v);
  return out;
}

// 1970..2100 is 131 values, so the set spans three words. 2033 is index 63, the last bit of word
// 0, and 2034 is index 64, the first bit of word 1. next(1900) is clamped up to lo, next(2035)
// must skip the empty rest of word 1 to reach index 130 in word 2, and next(2101) is above hi, so
// it gives -1.
TEST(ValueSet, NextCrossesWords) {
  ValueSet s(1970, 2100);
  s.add(1970);
  s.add(2033);  // bit 63
  s.add(2034);  // bit 64
  s.add(2100);  // bit 130
  EXPECT_EQ(values(s), (std::vector<int>{1970, 2033, 2034, 2100}));
  EXPECT_EQ(s.next(1900), 1970);
  EXPECT_EQ(s.next(2035), 2100);
  EXPECT_EQ(s.next(2101), -1);
  EXPECT_FALSE(s.contains(2101));
  EXPECT_FALSE(s.contains(1969));
}

// One cron text with the expected members of its five user fields, in order. The second and the
// year are the same for every text, so the loop checks them separately.
struct Parsed {
  const char* expr;
  std::vector<int> minute, hour, dom, month, dow;
};

TEST(ParseCron, AcceptedTextsAndTheirSets) {
  const std::vector<int> all_min = range(0, 59), all_hour = range(0, 23), all_dom = range(1, 31),
                         all_month = range(1, 12), all_dow = range(1, 7);
  const Parsed cases[] = {
      {"*/15 * * * *", {0, 15, 30, 45}, all_hour, all_dom, all_month, all_dow},
      {"5/20 * * * *", {5, 25, 45}, all_hour, all_dom, all_month, all_dow},
      {"10-30/10 8 * * *", {10, 20, 30}, {8}, all_dom, all_month, all_dow},
      {"0 9 * * 2-6", {0}, {9}, all_dom, all_month, {2, 3, 4, 5, 6}},
      {"0 9 * * 1", {0}, {9}, all_dom, all_month, {1}},
      {"0 9 * * 7", {0}, {9}, all_dom, all_month, {7}},
      {"0 9 * * */2", {0}, {9}, all_dom, all_month, {1, 3, 5, 7}},
      {"0 0 1 */3 *", {0}, {0}, {1}, {1, 4, 7, 10}, all_dow},
      {"0 9 * *", {0}, {9}, all_dom, all_month, all_dow},  // four fields: every weekday
      {"0 9 ? * ?", {0}, {9}, all_dom, all_month, all_dow},
      {"0 9 ?/10 * ?/3", {0}, {9}, {1, 11, 21, 31}, all_month, {1, 4, 7}},
      // Names in any case, alone and as both ends of a range, with and without a step.
      {"0 9 * * sun", {0}, {9}, all_dom, all_month, {1}},
      {"0 9 * * SUNDAY", {0}, {9}, all_dom, all_month, {1}},
      {"0 9 * * Mon-Fri", {0}, {9}, all_dom, all_month, {2, 3, 4, 5, 6}},
      {"0 9 * * mon-fri/2", {0}, {9}, all_dom, all_month, {2, 4, 6}},
      {"0 9 * * tues,THURS,wednesday,sat", {0}, {9}, all_dom, all_month, {3, 4, 5, 7}},
      {"0 9 * * thu-saturday", {0}, {9}, all_dom, all_month, {5, 6, 7}},
      {"0 9 * jan-mar *", {0}, {9}, all_dom, {1, 2, 3}, all_dow},
      {"0 9 * JANUARY,may,Sep,december *", {0}, {9}, all_dom, {1, 5, 9, 12}, all_dow},
      {"0 9 * feb-february *", {0}, {9}, all_dom, {2}, all_dow},
      // Numbers: leading zeros, one-value ranges, steps beyond the range, lists of everything.
      {"007 09 001 012 007", {7}, {9}, {1}, {12}, {7}},
      {"5-5 0 1 1 1", {5}, {0}, {1}, {1}, {1}},
      {"*/4294967295 0/60 31/1 12/5 7/7", {0}, {0}, {31}, {12}, {7}},
      {"1,2,*/30,58-59 * * * *", {0, 1, 2, 30, 58, 59}, all_hour, all_dom, all_month, all_dow},
      {"*,5 * * * *", all_min, all_hour, all_dom, all_month, all_dow},
      // White space: around the text, between fields, around numbers and names inside a field.
      {" \t\r\n0 9 * * 1\n", {0}, {9}, all_dom, all_month, {1}},
      {"1 - 5 * * * *", {1, 2, 3, 4, 5}, all_hour, all_dom, all_month, all_dow},
      {"1 , 15 * * * *", {1, 15}, all_hour, all_dom, all_month, all_dow},
      {"0-30 / 10 * * * *", {0, 10, 20, 30}, all_hour, all_dom, all_month, all_dow},
      {"*/ 20 * * * *", {0, 20, 40}, all_hour, all_dom, all_month, all_dow},
      {"0 9 * * mon - fri", {0}, {9}, all_dom, all_month, {2, 3, 4, 5, 6}},
      {"**** 1", all_min, all_hour, all_dom, all_month, {1}},  // "*" ends its field at once
      {"5* * * *", {5}, all_hour, all_dom, all_month, all_dow},
      {"0\t9\t*\t*\tsun", {0}, {9}, all_dom, all_month, {1}},
  };
  // The streamed text names the failing case. The second must always be {0} and the year always
  // 1970..2100, because the parser adds these fields itself.
  for (const Parsed& c : cases) {
    Result<CronSets> r = parse_cron(c.expr);
    ASSERT_TRUE(r) << c.expr;
    EXPECT_EQ(values(r->second), std::vector<int>{0}) << c.expr;
    EXPECT_EQ(values(r->minute), c.minute) << c.expr;
    EXPECT_EQ(values(r->hour), c.hour) << c.expr;
    EXPECT_EQ(values(r->day_of_month), c.dom) << c.expr;
    EXPECT_EQ(values(r->month), c.month) << c.expr;
    EXPECT_EQ(values(r->day_of_week), c.dow) << c.expr;
    EXPECT_EQ(values(r->year), range(1970, 2100)) << c.expr;
  }
}

// Covers wrong field counts, foreign syntax, out-of-range values, bad steps, bad ranges, misplaced
// names and misplaced white space. Every refusal must give the same kind and the same text.
TEST(ParseCron, RefusedTextsAllGiveTheOneMessage) {
  const char* cases[] = {
      // Field counts.
      "", " \t ", "0 9 *", "0 9 * * * 2030", "0 0 9 * * * *",
      // Shorthands, Quartz letters and signs.
      "@daily", "@yearly", "@reboot", "0 9 L * *", "0 9 LW * *", "0 9 15W * *", "0 9 * * 5#2", "0 9 * * 5L",
      "0 9 * * +1", "0 9 * * -1", "0 9 * * 1.5", "0 9 1;2 * *", "0 9 * * 1|2",
      // Ranges of each field.
      "60 * * * *", "0 24 * * *", "0 0 0 * *", "0 0 32 * *", "0 0 * 0 *", "0 0 * 13 *", "0 9 * * 0",
      "0 9 * * 8", "0 9 * * 0-5", "4294967296 * * * *", "99999999999999999999 * * * *",
      // Steps.
      "*/0 * * * *", "*/4294967296 * * * *", "*/ * * * *", "*/5/2 * * * *", "/5 * * * *", "* /5 * * *",
      "*/-1 * * * *",
      // Ranges without wrap-around, incomplete or chained ranges, mixed kinds.
      "0 9 * * fri-mon", "0 22-2 * * *", "1- * * * *", "-5 * * * *", "1-2-3 * * * *", "1--2 * * * *",
      "0 9 * * 1-fri", "0 9 * * mon-5", "0 9 * 1-mar *",
      // Names: where they may stand, which ones exist, and steps after a single name.
      "0 9 * jan/2 *", "0 9 * * mon/2", "0 9 * sept *", "0 9 * * thur", "0 9 * * tu", "0 9 * * mondays",
      "0 9 * * monday1", "jan 9 * * *", "0 mon * * *", "0 9 jan * *", "0 9 * mon *", "0 9 * * jan",
      "0 9 * * m\xc3\xb6n",
      // "?" outside the day fields, "*" in lists, white space where it may not stand.
      "? * * * *", "0 ? * * *", "0 9 * ? *", "0 9 * * ??", "1, * * * *", "1,2, * * * *", ",5 * * * *",
      "5,,6 * * * *", "0 9 * * 1,", "0 9 * * 1 ,", "0 9 * * * ,1", "0 9 * * ? /2", "0 9 * * * / 2",
      "0\f9 * * *", "0\v9 * * *", "0 9 * * 1\xc2\xa0",
  };
  for (const char* c : cases) {
    Result<CronSets> r = parse_cron(c);
    ASSERT_FALSE(r) << "accepted: \"" << c << "\"";
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidCron);
    // The expected text is kInvalidCronText, preceded by the message prefix of the InvalidCron
    // kind.
    EXPECT_EQ(r.error().message(), "invalid cron expression: Invalid expression: Invalid cron expression.");
  }
}

// Local seconds for a civil date and time: days since the epoch times 86400, plus the time of day.
// Omitted time parts default to midnight.
std::int64_t civil(std::int64_t y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

TEST(NextLocalMatch, WalksFieldsUpward) {
  struct Case {
    const char* expr;
    std::int64_t start;
    std::optional<std::int64_t> want;
  };
  // Sample traces. "0 9 31 * *" from February: the next allowed day, 31, exceeds February's 28
  // days, so the walk carries into March and lands on March 31. "0 0 29 2 *" from 2096-03-01: 2097
  // to 2099 have no February 29, and 2100 is not a leap year, so the year passes 2100 and the
  // result is nullopt. A start before 1970, even in year -50000, jumps to 1970-01-01 00:00. In "0
  // 9 13 * 6", the 6 means Friday, because 1 is Sunday.
  const Case cases[] = {
      {"0 9 * * *", civil(2025, 3, 1, 9), civil(2025, 3, 1, 9)},  // the start itself may match
      {"0 9 * * *", civil(2025, 3, 1, 9, 0, 1), civil(2025, 3, 2, 9)},
      {"*/15 * * * *", civil(2025, 12, 31, 23, 45, 1), civil(2026, 1, 1, 0, 0)},
      {"0 9 31 * *", civil(2025, 2, 1), civil(2025, 3, 31, 9)},
      {"0 9 31 * *", civil(2025, 4, 1), civil(2025, 5, 31, 9)},
      {"0 0 29 2 *", civil(2025, 1, 1), civil(2028, 2, 29)},
      {"0 0 29 2 *", civil(2096, 3, 1), std::nullopt},  // 2100 is no leap year
      {"0 9 13 * 6", civil(2025, 1, 1), civil(2025, 6, 13, 9)},  // Friday the 13th only
      {"0 9 30 2 *", civil(1970, 1, 1), std::nullopt},
      {"59 23 31 12 *", civil(2100, 12, 31, 23, 59), civil(2100, 12, 31, 23, 59)},
      {"59 23 31 12 *", civil(2100, 12, 31, 23, 59, 1), std::nullopt},
      {"0 0 1 1 *", civil(1969, 6, 1), civil(1970, 1, 1)},
      {"0 0 1 1 *", civil(-50000, 6, 1), civil(1970, 1, 1)},
      {"0 0 * * *", civil(2101, 1, 1), std::nullopt},
      {"0 9 * * 1", civil(2025, 3, 1, 12), civil(2025, 3, 2, 9)},  // a Saturday, then Sunday
  };
  // The comparison is between optionals, so a nullopt expectation passes only when no match is
  // found.
  for (const Case& c : cases) {
    Result<CronSets> sets = parse_cron(c.expr);
    ASSERT_TRUE(sets) << c.expr;
    EXPECT_EQ(next_local_match(*sets, c.start), c.want) << c.expr << " from " << c.start;
  }
}

}  // namespace
}  // namespace vesk
