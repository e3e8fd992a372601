#pragma once
// The yearly daylight-saving rule of a POSIX TZ string, as the zone files carry it for the years
// after the last change that they list ("CET-1CEST,M3.5.0,M10.5.0/3"). Zone files list their
// changes only up to 2037; this rule gives the offsets of every later year.

#include <cstdint>
#include <optional>
#include <string_view>

#include "zones.h"

namespace vesk {

class TzRule {
 public:
  // A rule with daylight saving time, or nullopt for anything else: a zone without daylight
  // saving (its last listed offset simply holds), or a text that is not a POSIX TZ string.
  // Accepts the extensions of zone files: quoted names ("<+03>"), rule times from -167 to 167
  // hours, and whole-year daylight saving time.
  static std::optional<TzRule> parse(std::string_view text);

  // The offset east of UTC, in seconds, at an instant.
  std::int64_t offset_at(std::int64_t utc_seconds) const;

  // As local_to_utc in zones.h.
  LocalToUtc local_to_utc(std::int64_t local_seconds) const;

 private:
  struct Date {
    char kind;     // 'J': day 1..365, 29 February never counted; 'n': day 0..365; 'M': month.week.day
    int day = 0;   // J and n
    int month = 0, week = 0, weekday = 0;  // M: week 5 is the last, weekday 0 is Sunday
    std::int64_t time = 7200;  // seconds after local midnight, local time then in effect
  };
  struct Change {
    std::int64_t at;  // UTC
    std::int64_t from, to;  // offsets before and after
  };

  std::int64_t std_offset_ = 0, dst_offset_ = 0;  // east of UTC
  Date start_{}, end_{};

  std::int64_t day_of(const Date& d, std::int64_t year) const;
  // The six changes of the years y - 1 to y + 1 in time order.
  void changes_around(std::int64_t year, Change (&out)[6]) const;
};

}  // namespace vesk
