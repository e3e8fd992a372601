/*
 * Tests the zone lookup and both conversions against the installed zone database: which names are
 * accepted or refused, UTC to local around clock changes, gaps and overlaps when going back to
 * UTC, years past the changes a zone file lists (where the file's closing rule answers), inputs at
 * the ends of the 64-bit range, and racing first lookups. Expected values are built with civil(),
 * so UTC and local seconds are written the same way.
 */
#include "zones.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "utc_time.h"

namespace vesk {
namespace {

// The same formula gives UTC seconds and local seconds, since local seconds count wall-clock time
// as if it were UTC; for example, civil(y, mo, d, 1, 30) is 5400 seconds past that day's midnight.
std::int64_t civil(std::int64_t y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

// The reference points into the process-wide table, which is never destroyed, so it stays valid
// after the Result goes.
const Zone& zone(const char* name) {
  Result<const Zone*> z = find_zone(name);
  EXPECT_TRUE(z) << name;
  return **z;
}

TEST(Zones, AcceptsExactIanaZoneAndLinkNames) {
  for (const char* name : {"UTC", "Etc/UTC", "GMT", "Zulu", "US/Eastern", "Europe/Kiev", "Europe/Kyiv",
                           "Etc/GMT+5", "Europe/Berlin", "America/New_York", "Asia/Kolkata",
                           "America/Argentina/Buenos_Aires", "Australia/Lord_Howe"}) {
    Result<const Zone*> z = find_zone(name);
    ASSERT_TRUE(z) << name;
    // A second lookup finds the same zone.
    EXPECT_EQ(*find_zone(name), *z) << name;
  }
}

TEST(Zones, RefusesEverythingElseWithTheNameAsGiven) {
  // Built with an explicit length of 5 so the NUL and the "x" stay in the name; the lookup
  // compares every byte, so this is not "UTC", and the error detail must carry all five bytes.
  const std::string with_nul("UTC\0x", 5);
  for (const std::string& name : std::vector<std::string>{"utc", "Local", "localtime", "posixrules", "Factory", "posix/Europe/Berlin",
                                 "right/UTC", "posix", "right", "+02:00", "UTC+2", "/usr/share/zoneinfo/UTC",
                                 "../zoneinfo/UTC", "Europe/../UTC", "./UTC", "", " UTC", "UTC ",
                                 "europe/berlin", "Europe//Berlin", "Europe/", "zone.tab", "zone1970.tab",
                                 "tzdata.zi", "iso3166.tab", "leapseconds", "leap-seconds.list", "Europe",
                                 "America/Argentina", with_nul}) {
    Result<const Zone*> z = find_zone(name);
    ASSERT_FALSE(z) << name;
    EXPECT_EQ(z.error().kind, ErrorKind::InvalidTimezone);
    EXPECT_EQ(z.error().detail, name);
  }
  // The message is "invalid timezone: " followed by the name as given.
  EXPECT_EQ(find_zone("utc").error().message(), "invalid timezone: utc");
}

TEST(Zones, UtcToLocal) {
  struct Case {
    const char* zone;
    std::int64_t utc;
    std::int64_t local;
  };
  // Berlin is +1 in winter and +2 in summer; its spring change is at 01:00 UTC, so 00:59:59 UTC
  // reads 01:59:59 and 01:00 UTC reads 03:00. In New York, 05:30 UTC at -4 and 06:30 UTC at -5
  // both read 01:30. St. John's is -3:30: 12:00 UTC reads 08:30.
  const Case cases[] = {
      {"UTC", civil(2025, 6, 1, 12), civil(2025, 6, 1, 12)},
      {"Europe/Berlin", civil(2025, 1, 15, 12), civil(2025, 1, 15, 13)},
      {"Europe/Berlin", civil(2025, 7, 15, 12), civil(2025, 7, 15, 14)},
      // The second just before and the second of the spring change.
      {"Europe/Berlin", civil(2025, 3, 30, 0, 59, 59), civil(2025, 3, 30, 1, 59, 59)},
      {"Europe/Berlin", civil(2025, 3, 30, 1), civil(2025, 3, 30, 3)},
      {"America/New_York", civil(2025, 11, 2, 5, 30), civil(2025, 11, 2, 1, 30)},
      {"America/New_York", civil(2025, 11, 2, 6, 30), civil(2025, 11, 2, 1, 30)},
      {"Etc/GMT+5", civil(2025, 6, 1, 12), civil(2025, 6, 1, 7)},  // POSIX sign: GMT+5 is UTC-5
      {"Asia/Kolkata", civil(2025, 6, 1, 0), civil(2025, 6, 1, 5, 30)},
      {"America/St_Johns", civil(2025, 1, 1, 12), civil(2025, 1, 1, 8, 30)},
  };
  for (const Case& c : cases) EXPECT_EQ(utc_to_local(zone(c.zone), c.utc), c.local) << c.zone << " " << c.utc;
}

TEST(Zones, LocalToUtcReportsGapsAndOverlaps) {
  struct Case {
    const char* zone;
    std::int64_t local;
    int count;
    std::int64_t earliest, latest, settled_at;
  };
  // The settled_at column is compared only when count is not 1. For the Berlin overlap, 02:30 is
  // 00:30 UTC at +2 and 01:30 UTC at +1, and settled_at is the 01:00 UTC transition plus the old
  // +2, which is 03:00. For New York, the 06:00 UTC transition plus the old -4 gives 02:00.
  const Case cases[] = {
      {"Europe/Berlin", civil(2025, 7, 1, 9), 1, civil(2025, 7, 1, 7), civil(2025, 7, 1, 7), 0},
      {"Europe/Berlin", civil(2025, 3, 30, 1, 59, 59), 1, civil(2025, 3, 30, 0, 59, 59), civil(2025, 3, 30, 0, 59, 59), 0},
      // Spring: 02:00 to 02:59:59 do not exist; 03:00 is the first local time again.
      {"Europe/Berlin", civil(2025, 3, 30, 2), 0, 0, 0, civil(2025, 3, 30, 3)},
      {"Europe/Berlin", civil(2025, 3, 30, 2, 59, 59), 0, 0, 0, civil(2025, 3, 30, 3)},
      {"Europe/Berlin", civil(2025, 3, 30, 3), 1, civil(2025, 3, 30, 1), civil(2025, 3, 30, 1), 0},
      // Autumn: 02:00 to 02:59:59 occur twice, first in summer time.
      {"Europe/Berlin", civil(2025, 10, 26, 2, 30), 2, civil(2025, 10, 26, 0, 30), civil(2025, 10, 26, 1, 30),
       civil(2025, 10, 26, 3)},
      {"Europe/Berlin", civil(2025, 10, 26, 3), 1, civil(2025, 10, 26, 2), civil(2025, 10, 26, 2), 0},
      {"America/New_York", civil(2025, 3, 9, 2, 30), 0, 0, 0, civil(2025, 3, 9, 3)},
      {"America/New_York", civil(2025, 11, 2, 1), 2, civil(2025, 11, 2, 5), civil(2025, 11, 2, 6), civil(2025, 11, 2, 2)},
      // Lord Howe moves its clocks by half an hour.
      {"Australia/Lord_Howe", civil(2025, 10, 5, 2, 15), 0, 0, 0, civil(2025, 10, 5, 2, 30)},
      // Samoa skipped the whole of 30 December 2011.
      {"Pacific/Apia", civil(2011, 12, 30, 12), 0, 0, 0, civil(2011, 12, 31)},
  };
  for (const Case& c : cases) {
    const LocalToUtc r = local_to_utc(zone(c.zone), c.local);
    EXPECT_EQ(r.count, c.count) << c.zone << " " << c.local;
    if (c.count >= 1) {
      EXPECT_EQ(r.earliest, c.earliest) << c.zone << " " << c.local;
      EXPECT_EQ(r.latest, c.latest) << c.zone << " " << c.local;
    }
    if (c.count != 1) {
      EXPECT_EQ(r.settled_at, c.settled_at) << c.zone << " " << c.local;
    }
  }
}

TEST(Zones, SummerTimeContinuesAfterTheListedChanges) {
  // Zone files list changes up to 2037; later years follow the rule that closes the file.
  struct Case {
    const char* zone;
    std::int64_t utc, local;
  };
  // After the listed changes, utc_to_local uses the rule from rule_from on. Sydney is +11 in
  // January and +10 in July. Gaza is +3 in July and +2 in January.
  const Case cases[] = {
      {"Europe/Berlin", civil(2050, 1, 15, 12), civil(2050, 1, 15, 13)},
      {"Europe/Berlin", civil(2050, 7, 15, 12), civil(2050, 7, 15, 14)},
      {"Europe/Berlin", civil(2100, 7, 15, 12), civil(2100, 7, 15, 14)},
      {"America/New_York", civil(2080, 3, 10, 6, 59, 59), civil(2080, 3, 10, 1, 59, 59)},
      {"America/New_York", civil(2080, 3, 10, 7), civil(2080, 3, 10, 3)},
      {"Australia/Sydney", civil(2070, 1, 15), civil(2070, 1, 15, 11)},
      {"Australia/Sydney", civil(2070, 7, 15), civil(2070, 7, 15, 10)},
      {"Europe/Dublin", civil(2070, 7, 15), civil(2070, 7, 15, 1)},
      {"Asia/Kolkata", civil(2070, 7, 15), civil(2070, 7, 15, 5, 30)},
      // The listed changes of these two run to 2086 and pause summer time for Ramadan, so they
      // differ from the rule; the rule still governs every year after the last of them.
      {"Asia/Gaza", civil(2090, 7, 15, 12), civil(2090, 7, 15, 15)},
      {"Asia/Hebron", civil(2099, 8, 1), civil(2099, 8, 1, 3)},
      {"Asia/Gaza", civil(2090, 1, 15, 12), civil(2090, 1, 15, 14)},
  };
  for (const Case& c : cases) EXPECT_EQ(utc_to_local(zone(c.zone), c.utc), c.local) << c.zone << " " << c.utc;
  // local_to_utc switches to the rule only from a day past the last listed change; here the rule
  // reports the 2080 spring gap, which ends at 03:00.
  const LocalToUtc gap = local_to_utc(zone("America/New_York"), civil(2080, 3, 10, 2, 30));
  EXPECT_EQ(gap.count, 0);
  EXPECT_EQ(gap.settled_at, civil(2080, 3, 10, 3));
  // This date lies just past Gaza's listed changes, so the rule, not the library, has to find this
  // gap.
  const LocalToUtc gaza_gap = local_to_utc(zone("Asia/Gaza"), civil(2087, 3, 29, 2, 30));
  EXPECT_EQ(gaza_gap.count, 0);
  EXPECT_EQ(gaza_gap.settled_at, civil(2087, 3, 29, 3));
  const LocalToUtc overlap = local_to_utc(zone("America/New_York"), civil(2080, 11, 3, 1, 30));
  EXPECT_EQ(overlap.count, 2);
  EXPECT_EQ(overlap.earliest, civil(2080, 11, 3, 5, 30));
  EXPECT_EQ(overlap.latest, civil(2080, 11, 3, 6, 30));
}

TEST(Zones, ExtremeTimesNeitherThrowNorWrap) {
  const Zone& berlin = zone("Europe/Berlin");
  // The rule is skipped at and above kLibraryLimit. The library is asked at the clamped instant,
  // and adding Berlin's positive offset to INT64_MAX saturates back to INT64_MAX.
  EXPECT_EQ(utc_to_local(berlin, INT64_MAX), INT64_MAX);
  // The clamped far past has Berlin's first offset, 53*60 + 28 = 3208 seconds, which is added
  // without overflow.
  EXPECT_EQ(utc_to_local(berlin, INT64_MIN), INT64_MIN + 3208);  // local mean time, +0:53:28
  // The library sees the clamped time as unique, and the subtraction saturates instead of
  // wrapping.
  EXPECT_EQ(local_to_utc(berlin, INT64_MIN + 10).count, 1);
  EXPECT_EQ(local_to_utc(berlin, INT64_MAX - 10).count, 1);
}

TEST(Zones, ConcurrentFirstLookupsAgree) {
  // Every thread races to be the first to load the same zones; all must see one loaded zone.
  const char* names[] = {"Asia/Tokyo", "America/Chicago", "Europe/Paris", "Africa/Cairo"};
  // All eight threads wait on this flag so that their first lookups start together and race inside
  // call_once.
  std::atomic<bool> go{false};
  std::vector<std::vector<const Zone*>> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (const char* n : names) {
        Result<const Zone*> z = find_zone(n);
        seen[t].push_back(z ? *z : nullptr);
        if (z) (void)utc_to_local(**z, civil(2025, 1, 1));
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) {
    // Every thread must find the first zone, and all must hold the same four pointers, which shows
    // that each zone was loaded once.
    ASSERT_NE(seen[t][0], nullptr);
    EXPECT_EQ(seen[t], seen[0]);
  }
}

}  // namespace
}  // namespace vesk
