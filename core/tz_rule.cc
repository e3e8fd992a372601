#include "tz_rule.h"

#include <algorithm>

#include "utc_time.h"

namespace vesk {

namespace {

std::int64_t year_of_day(std::int64_t day) { return civil_from_days(day).year; }

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[i_]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }

  // A zone abbreviation: letters, or anything but ">" between "<" and ">".
  bool name() {
    if (eat('<')) {
      const std::size_t close = s_.find('>', i_);
      if (close == std::string_view::npos || close == i_) return false;
      i_ = close + 1;
      return true;
    }
    const std::size_t from = i_;
    while ((peek() >= 'a' && peek() <= 'z') || (peek() >= 'A' && peek() <= 'Z')) ++i_;
    return i_ > from;
  }

  bool number(int max, int& out) {
    if (peek() < '0' || peek() > '9') return false;
    out = 0;
    while (peek() >= '0' && peek() <= '9') {
      out = out * 10 + (s_[i_++] - '0');
      if (out > max) return false;
    }
    return true;
  }

  // [+|-]hh[:mm[:ss]] in seconds, hours up to `max_hours`.
  bool duration(int max_hours, std::int64_t& out) {
    const bool negative = eat('-');
    if (!negative) eat('+');
    int h, m = 0, sec = 0;
    if (!number(max_hours, h)) return false;
    if (eat(':') && (!number(59, m) || (eat(':') && !number(59, sec)))) return false;
    out = (negative ? -1 : 1) * (h * 3600LL + m * 60 + sec);
    return true;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<TzRule> TzRule::parse(std::string_view text) {
  Reader r(text);
  TzRule rule;
  std::int64_t std_west;
  if (!r.name() || !r.duration(24, std_west)) return std::nullopt;
  if (r.at_end()) return std::nullopt;  // no daylight saving time
  if (!r.name()) return std::nullopt;
  std::int64_t dst_west = std_west - 3600;  // one hour ahead unless given
  if (r.peek() != ',' && !r.duration(24, dst_west)) return std::nullopt;
  // POSIX offsets count west of UTC; ours count east.
  rule.std_offset_ = -std_west;
  rule.dst_offset_ = -dst_west;

  auto date = [&r](Date& d) {
    if (!r.eat(',')) return false;
    if (r.eat('J')) {
      d.kind = 'J';
      if (!r.number(365, d.day) || d.day < 1) return false;
    } else if (r.eat('M')) {
      d.kind = 'M';
      if (!r.number(12, d.month) || d.month < 1 || !r.eat('.') || !r.number(5, d.week) || d.week < 1 ||
          !r.eat('.') || !r.number(6, d.weekday)) {
        return false;
      }
    } else {
      d.kind = 'n';
      if (!r.number(365, d.day)) return false;
    }
    return !r.eat('/') || r.duration(167, d.time);
  };
  if (!date(rule.start_) || !date(rule.end_) || !r.at_end()) return std::nullopt;
  return rule;
}

std::int64_t TzRule::day_of(const Date& d, std::int64_t year) const {
  const std::int64_t jan1 = days_from_civil(year, 1, 1);
  switch (d.kind) {
    case 'J': return jan1 + d.day - 1 + (is_leap_year(year) && d.day >= 60 ? 1 : 0);
    case 'n': return jan1 + d.day;
    default: {
      const std::int64_t first = days_from_civil(year, static_cast<unsigned>(d.month), 1);
      const int first_weekday = weekday_from_days(first);
      std::int64_t day = first + (d.weekday - first_weekday + 7) % 7 + (d.week - 1) * 7;
      const std::int64_t after_month = first + days_in_month(year, static_cast<unsigned>(d.month));
      while (day >= after_month) day -= 7;  // week 5: the last such weekday of the month
      return day;
    }
  }
}

void TzRule::changes_around(std::int64_t year, Change (&out)[6]) const {
  int n = 0;
  for (std::int64_t y = year - 1; y <= year + 1; ++y) {
    // Each change time is given in the local time in effect just before it.
    out[n++] = {day_of(start_, y) * 86400 + start_.time - std_offset_, std_offset_, dst_offset_};
    out[n++] = {day_of(end_, y) * 86400 + end_.time - dst_offset_, dst_offset_, std_offset_};
  }
  std::stable_sort(std::begin(out), std::end(out), [](const Change& a, const Change& b) { return a.at < b.at; });
}

std::int64_t TzRule::offset_at(std::int64_t utc_seconds) const {
  Change changes[6];
  changes_around(year_of_day(floor_div(utc_seconds + std_offset_, 86400)), changes);
  std::int64_t offset = changes[0].from;
  // On a tie (daylight saving time all year: a year's end and the next start coincide) the later
  // of the two in the list wins, which is the start.
  for (const Change& c : changes) {
    if (c.at <= utc_seconds) offset = c.to;
  }
  return offset;
}

LocalToUtc TzRule::local_to_utc(std::int64_t local_seconds) const {
  Change changes[6];
  changes_around(year_of_day(floor_div(local_seconds, 86400)), changes);
  for (int k = 0; k < 6; ++k) {
    const Change& c = changes[k];
    // Two changes at one instant (whole-year daylight saving time) cancel out.
    if ((k > 0 && changes[k - 1].at == c.at) || (k < 5 && changes[k + 1].at == c.at)) continue;
    if (c.to > c.from && local_seconds >= c.at + c.from && local_seconds < c.at + c.to) {
      return LocalToUtc{0, 0, 0, c.at + c.to};
    }
    if (c.to < c.from && local_seconds >= c.at + c.to && local_seconds < c.at + c.from) {
      return LocalToUtc{2, local_seconds - c.from, local_seconds - c.to, c.at + c.from};
    }
  }
  std::int64_t u = local_seconds - std_offset_;
  if (offset_at(u) != std_offset_) u = local_seconds - dst_offset_;
  return LocalToUtc{1, u, u, 0};
}

}  // namespace vesk
