/*
 * Checks TzRule against rule texts: which texts parse, the offset in seconds that offset_at gives
 * on either side of each change, and how local_to_utc sorts a local reading into a gap, an overlap
 * or one instant. Expected instants are built with civil as UTC calendar times.
 */
#include "tz_rule.h"

#include <gtest/gtest.h>

#include "utc_time.h"

namespace vesk {
namespace {

// Seconds since 1970-01-01 of a calendar time with no offset applied; civil(1970, 1, 2) is 86400.
std::int64_t civil(std::int64_t y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

TEST(TzRule, ParsesOnlyRulesWithDaylightSavingTime) {
  for (const char* ok : {"CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0", "IST-2IDT,M3.4.4/26,M10.5.0",
                         "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", "EST5EDT,0/0,J365/25", "IST-1GMT0,M10.5.0,M3.5.0/1",
                         "<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45", "<+11>-11<+12>,M10.1.0,M4.1.0/3",
                         "AAA+3:30BBB+2:30:15,J60/1:02:03,300"}) {
    EXPECT_TRUE(TzRule::parse(ok)) << ok;
  }
  // Each text breaks one part of an accepted rule: no saving name, a missing rule or trailing
  // text, a month, week or weekday out of range, J0, day 366, a change at 168 hours, an unclosed
  // or empty quoted name, 25 offset hours or 60 minutes, no standard name.
  for (const char* bad : {"", "CET-1", "<+03>-3", "UTC0", "CET-1CEST", "CET-1CEST,M3.5.0", "CET-1CEST,M13.5.0,M10.5.0",
                          "CET-1CEST,M3.6.0,M10.5.0", "CET-1CEST,M3.5.7,M10.5.0", "CET-1CEST,M0.5.0,M10.5.0",
                          "CET-1CEST,J0,J365", "CET-1CEST,366,0", "CET-1CEST,M3.5.0/168,M10.5.0",
                          "<CET-1CEST,M3.5.0,M10.5.0", "<>-1CEST,M3.5.0,M10.5.0", "CET-25CEST,M3.5.0,M10.5.0",
                          "CET-1CEST,M3.5.0,M10.5.0x", "CET-1:60CEST,M3.5.0,M10.5.0", "-1CEST,M3.5.0,M10.5.0"}) {
    EXPECT_FALSE(TzRule::parse(bad)) << bad;
  }
}

TEST(TzRule, OffsetsAndChanges) {
  // The rule text counts west as positive, while offset_at counts east, so "CET-1" yields 3600.
  const TzRule berlin = *TzRule::parse("CET-1CEST,M3.5.0,M10.5.0/3");
  const TzRule sydney = *TzRule::parse("AEST-10AEDT,M10.1.0,M4.1.0/3");
  const TzRule israel = *TzRule::parse("IST-2IDT,M3.4.4/26,M10.5.0");
  const TzRule dublin = *TzRule::parse("IST-1GMT0,M10.5.0,M3.5.0/1");  // winter is the "saving"
  // Saving starts on day 0 at 00:00 and ends on J365 at 25:00, after the year ends, so every case
  // below expects -4 hours.
  const TzRule always = *TzRule::parse("EST5EDT,0/0,J365/25");
  struct Case {
    const TzRule& rule;
    std::int64_t utc, offset;
  };
  // Berlin changes at 01:00 UTC both ways: 02:00 at +1 in March and 03:00 at +2 in October.
  const Case cases[] = {
      {berlin, civil(2060, 3, 28, 0, 59, 59), 3600}, {berlin, civil(2060, 3, 28, 1), 7200},
      {berlin, civil(2060, 10, 31, 0, 59, 59), 7200}, {berlin, civil(2060, 10, 31, 1), 3600},
      {berlin, civil(2060, 12, 31, 23, 30), 3600}, {berlin, civil(2061, 1, 1, 0, 30), 3600},
      // Southern hemisphere: summer time spans the change of year.
      {sydney, civil(2070, 1, 1), 39600}, {sydney, civil(2070, 7, 1), 36000},
      {sydney, civil(2070, 4, 5, 15, 59, 59), 39600}, {sydney, civil(2070, 4, 5, 16), 36000},
      // Thursday of the fourth week at 26:00, i.e. Friday 02:00.
      {israel, civil(2025, 3, 27, 23, 59, 59), 7200}, {israel, civil(2025, 3, 28, 0), 10800},
      {dublin, civil(2050, 1, 15), 0}, {dublin, civil(2050, 7, 15), 3600},
      {always, civil(2050, 1, 1, 5), -4 * 3600}, {always, civil(2050, 12, 31, 23), -4 * 3600},
      {always, civil(2052, 6, 1), -4 * 3600},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rule.offset_at(c.utc), c.offset) << c.utc;

  // A local 02:30 in the March gap has no instant; settled_at is the local reading where the gap
  // ends.
  LocalToUtc r = berlin.local_to_utc(civil(2060, 3, 28, 2, 30));
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.settled_at, civil(2060, 3, 28, 3));
  // In October, 02:30 occurs first at +2 and then at +1, one hour later.
  r = berlin.local_to_utc(civil(2060, 10, 31, 2, 30));
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(r.earliest, civil(2060, 10, 31, 0, 30));
  EXPECT_EQ(r.latest, civil(2060, 10, 31, 1, 30));
  EXPECT_EQ(r.settled_at, civil(2060, 10, 31, 3));
  r = berlin.local_to_utc(civil(2060, 7, 1, 9));
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(r.earliest, civil(2060, 7, 1, 7));
  r = sydney.local_to_utc(civil(2070, 10, 5, 2, 15));  // spring in October
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.settled_at, civil(2070, 10, 5, 3));
  // Whole-year summer time has neither gap nor overlap at the change of year.
  for (std::int64_t t : {civil(2050, 12, 31, 23, 30), civil(2051, 1, 1, 0, 30), civil(2051, 1, 1)}) {
    r = always.local_to_utc(t);
    EXPECT_EQ(r.count, 1) << t;
    EXPECT_EQ(r.earliest, t + 4 * 3600) << t;
  }
}

}  // namespace
}  // namespace vesk
