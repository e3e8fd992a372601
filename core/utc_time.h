#pragma once
// UTC instants with nanosecond resolution and their RFC 3339 text.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <expected>

namespace vesk {

// An instant in UTC: whole seconds since 1970-01-01T00:00:00Z plus 0..999,999,999 nanoseconds.
// The range of `seconds` covers far more than the years 0 to 9999 that the texts need.
struct UtcTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  friend constexpr auto operator<=>(const UtcTime&, const UtcTime&) = default;
  friend constexpr bool operator==(const UtcTime&, const UtcTime&) = default;

  static UtcTime now();  // the system clock at its full resolution
};

// a / b rounded toward minus infinity, so that times before 1970 fall into the right day.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Proleptic Gregorian calendar conversions (days counted from 1970-01-01).
struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// days_from_civil for the four-digit years 0 to 9999, in the unsigned arithmetic that the log
// readers' time parsing can afford: shifting the year by one 400-year era keeps every quantity
// non-negative, so the divisions need no sign correction.
constexpr std::int64_t days_from_civil_0_9999(unsigned y, unsigned m, unsigned d) {
  y += 400 - (m <= 2);
  const unsigned era = y / 400;
  const unsigned yoe = y - era * 400;
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468 - 146097;
}

constexpr CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// The day of the week of a day counted from 1970-01-01 (a Thursday): 0 = Sunday .. 6 = Saturday.
constexpr int weekday_from_days(std::int64_t days) { return static_cast<int>(((days + 4) % 7 + 7) % 7); }

constexpr bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned k[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : k[m - 1];
}

// The instants whose time text parse_time reads back: the calendar years -262144 to 262143.
// Writers refuse a time outside this range rather than store a text that no reader accepts.
inline constexpr UtcTime MIN_READABLE_TIME{days_from_civil(-262144, 1, 1) * 86400, 0};
inline constexpr UtcTime MAX_READABLE_TIME{days_from_civil(262143, 12, 31) * 86400 + 86399, 999'999'999};
constexpr bool is_readable_time(UtcTime t) { return t >= MIN_READABLE_TIME && t <= MAX_READABLE_TIME; }

// The last instant of the year 9999, the last one whose time text has a four-digit year: a next
// run due later is none at all (retries give up past the same instant, MAX_RETRY_TIME), so the
// state never holds a time near the edge of what the readers take.
inline constexpr UtcTime LATEST_SCHEDULED_TIME{253402300799, 999'999'999};

// "2025-03-01T08:00:00Z", with no fraction, or 3, 6 or 9 fraction digits (the fewest that are
// exact). Years outside 0..9999 carry their sign and at least four digits.
std::string format_time(UtcTime t);
// Appends format_time(t) to `out` without a temporary string (the log-append path).
void append_time(std::string& out, UtcTime t);
// Writes format_time(t) into `buf`, which has room for MAX_TIME_TEXT bytes; returns the length.
inline constexpr std::size_t MAX_TIME_TEXT = 48;
std::size_t format_time_into(char* buf, UtcTime t);

// The lenient RFC 3339 reading used by the records. On failure the error is one of
// "premature end of input", "input contains invalid characters", "trailing input",
// "input is out of range", "no possible date and time matching input".
std::expected<UtcTime, std::string> parse_time(std::string_view text);
// The same reading without allocating: nullptr on success, else the (static) error text.
const char* parse_time_into(std::string_view text, UtcTime& out);

}  // namespace vesk
