/*
 * Converts UtcTime instants to and from their text: now reads the system clock, format_time_into
 * writes date, time, the shortest exact fraction and 'Z' into a caller's buffer, and
 * parse_time_into reads a text back. Reading first tries parse_canonical, a fixed-position check
 * of the form the formatter writes. On failure it falls back to TimeScanner, which walks the
 * lenient form item by item and stops at the first error text. Year, day, offset and result range
 * are checked after the whole text is scanned. Error texts are static strings, so the
 * non-allocating path returns them by pointer.
 */
#include "utc_time.h"

#include <array>
#include <chrono>
#include <cstring>

#include "digit_words.h"

namespace vesk {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// "00" to "99", so that a time text is written two digits per step.
constexpr auto kDigitPairs = [] {
  // Built at compile time: bytes 2*i and 2*i+1 hold the tens and units digit of i, so 7 maps to
  // "07".
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// Exactly `width` digits of `v`, which must be below 10^width: every field of a time text (one per
// log line, one or two per listed timer) but a year beyond 9999.
char* put_fixed(char* out, std::uint32_t v, int width) {
  // Fills from the right two digits per step, then one lone digit for an odd width: for width 3
  // and v = 250 it writes "50" at out+1, leaves v = 2, then writes '2' at out.
  char* p = out + width;
  for (int left = width; left >= 2; left -= 2) {
    p -= 2;
    std::memcpy(p, &kDigitPairs[2 * (v % 100)], 2);
    v /= 100;
  }
  if (p != out) *--p = static_cast<char>('0' + v);
  return out + width;
}

// Writes v in decimal, zero-padded to at least `width` digits: 1 with width 4 gives "0001", 10000
// gives "10000".
char* put_digits(char* out, std::uint64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) *out++ = '0';
  while (n > 0) *out++ = buf[--n];
  return out;
}

// The instants that a time text may denote: the calendar years -262144 to 262143, the range of
// the usual date libraries, far beyond what the records need.
constexpr std::int64_t kMinYear = -262144;
constexpr std::int64_t kMaxYear = 262143;
constexpr std::int64_t kMinSeconds = MIN_READABLE_TIME.seconds;
constexpr std::int64_t kMaxSeconds = MAX_READABLE_TIME.seconds;
static_assert(kMinSeconds == days_from_civil(kMinYear, 1, 1) * kSecondsPerDay);
static_assert(kMaxSeconds == days_from_civil(kMaxYear, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1);
static_assert(LATEST_SCHEDULED_TIME.seconds == days_from_civil(9999, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1);

}  // namespace

UtcTime UtcTime::now() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  UtcTime t;
  // Flooring keeps nanos in 0..999999999 for clock readings before 1970: ns = -1 gives seconds -1
  // and nanos 999999999.
  t.seconds = floor_div(ns, 1'000'000'000);
  t.nanos = static_cast<std::uint32_t>(ns - t.seconds * 1'000'000'000);
  return t;
}

std::size_t format_time_into(char* buf, UtcTime t) {
  char* out = buf;
  // floor_div puts a negative second into the previous day: seconds = -1 gives days = -1 and sod =
  // 86399, so 1969-12-31T23:59:59.
  const std::int64_t days = floor_div(t.seconds, kSecondsPerDay);
  const auto sod = static_cast<unsigned>(t.seconds - days * kSecondsPerDay);
  const CivilDate d = civil_from_days(days);
  if (d.year >= 0 && d.year <= 9999) {
    out = put_fixed(out, static_cast<std::uint32_t>(d.year), 4);
  } else {
    *out++ = d.year < 0 ? '-' : '+';
    const std::uint64_t mag = d.year < 0 ? 0 - static_cast<std::uint64_t>(d.year) : static_cast<std::uint64_t>(d.year);
    out = put_digits(out, mag, 4);
  }
  *out++ = '-';
  out = put_fixed(out, d.month, 2);
  *out++ = '-';
  out = put_fixed(out, d.day, 2);
  *out++ = 'T';
  out = put_fixed(out, sod / 3600, 2);
  *out++ = ':';
  out = put_fixed(out, sod / 60 % 60, 2);
  *out++ = ':';
  out = put_fixed(out, sod % 60, 2);
  const std::uint32_t ns = t.nanos;
  if (ns != 0) {
    *out++ = '.';
    // The shortest of 3, 6 or 9 digits that is exact: 250000000 gives ".250", 123456000 ".123456",
    // 1 ".000000001".
    if (ns % 1'000'000 == 0) {
      out = put_fixed(out, ns / 1'000'000, 3);
    } else if (ns % 1'000 == 0) {
      out = put_fixed(out, ns / 1'000, 6);
    } else {
      out = put_fixed(out, ns, 9);
    }
  }
  *out++ = 'Z';
  return static_cast<std::size_t>(out - buf);
}

void append_time(std::string& out, UtcTime t) {
  char buf[MAX_TIME_TEXT];
  out.append(buf, format_time_into(buf, t));
}

std::string format_time(UtcTime t) {
  std::string out;
  out.reserve(32);
  append_time(out, t);
  return out;
}

namespace {

constexpr const char* kTooShort = "premature end of input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooLong = "trailing input";
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kImpossible = "no possible date and time matching input";

// The lenient time-text scanner. Each step mirrors one item of the accepted form; the first
// failure ends the scan with its text.
class TimeScanner {
 public:
  explicit TimeScanner(std::string_view s) : s_(s) {}

  // Length of a white-space character at the front (Unicode White_Space), or 0.
  std::size_t space_len() const {
    if (s_.empty()) return 0;
    const auto c = static_cast<unsigned char>(s_[0]);
    // Space and 0x09..0x0D count as white space; any other byte below 0x80 does not, and the
    // multi-byte comparisons are skipped.
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c < 0x80) return 0;
    auto starts = [&](std::string_view p) { return s_.substr(0, p.size()) == p; };
    if (starts("\xc2\x85") || starts("\xc2\xa0")) return 2;
    if (starts("\xe1\x9a\x80") || starts("\xe2\x80\xa8") || starts("\xe2\x80\xa9") || starts("\xe2\x80\xaf") ||
        starts("\xe2\x81\x9f") || starts("\xe3\x80\x80"))
      return 3;
    if (s_.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s_[1]) == 0x80) {
      const auto c2 = static_cast<unsigned char>(s_[2]);
      if (c2 >= 0x80 && c2 <= 0x8A) return 3;
    }
    return 0;
  }
  void trim() {
    for (std::size_t n; (n = space_len()) != 0;) s_.remove_prefix(n);
  }

  // Up to `max` digits, at least `min`.
  const char* number(std::size_t min, std::size_t max, std::int64_t& out) {
    // An input shorter than min is too short before any digit is examined; fewer than min digits
    // followed by more input is invalid, as with ".Z".
    if (s_.size() < min) return kTooShort;
    std::int64_t n = 0;
    std::size_t i = 0;
    // Stops at max digits and leaves any further digit for the next item: in "20251-03" the year
    // takes 2025, and the '-' literal then meets '1' and reports invalid characters.
    for (; i < max && i < s_.size(); ++i) {
      const char c = s_[i];
      if (c < '0' || c > '9') break;
      if (n > (INT64_MAX - (c - '0')) / 10) return kOutOfRange;
      n = n * 10 + (c - '0');
    }
    if (i < min) return kInvalid;
    s_.remove_prefix(i);
    out = n;
    return nullptr;
  }

  // A numeric item: white space, then the number (the year may carry a sign).
  const char* numeric(bool is_year, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
    trim();
    const char* err;
    // Only a signed year may have more than four digits: "+12025" is read, while "12025" stops
    // after 2025.
    if (is_year && !s_.empty() && (s_[0] == '-' || s_[0] == '+')) {
      const bool neg = s_[0] == '-';
      s_.remove_prefix(1);
      if ((err = number(1, SIZE_MAX, out)) != nullptr) return err;
      if (neg) out = -out;
    } else if ((err = number(1, is_year ? 4 : 2, out)) != nullptr) {
      return err;
    }
    // The range is checked after the number is read, so "+9999999999" passes the digit loop but is
    // out of range for an INT32 year.
    if (out < lo || out > hi) return kOutOfRange;
    return nullptr;
  }

  const char* literal(char c) {
    trim();
    if (s_.empty()) return kTooShort;
    if (s_[0] != c) return kInvalid;
    s_.remove_prefix(1);
    return nullptr;
  }

  const char* fraction(std::uint32_t& nanos) {
    nanos = 0;
    // No white space is skipped here: a fraction must follow the seconds directly, and having none
    // is no error.
    if (s_.empty() || s_[0] != '.') return nullptr;
    s_.remove_prefix(1);
    const std::size_t before = s_.size();
    std::int64_t v;
    // before minus the remaining size counts the digits read, 1 to 9, and picks the scale: ".5"
    // reads 5 from one digit and gives 5 * 100000000 = 500000000 ns.
    if (const char* err = number(1, 9, v)) return err;
    static constexpr std::int64_t kScale[] = {0, 100000000, 10000000, 1000000, 100000, 10000, 1000, 100, 10, 1};
    nanos = static_cast<std::uint32_t>(v * kScale[before - s_.size()]);
    while (!s_.empty() && s_[0] >= '0' && s_[0] <= '9') s_.remove_prefix(1);  // digits past the ninth
    return nullptr;
  }

  const char* offset(std::int64_t& seconds) {
    trim();
    if (s_.size() >= 3) {
      auto up = [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); };
      if (up(s_[0]) == 'U' && up(s_[1]) == 'T' && up(s_[2]) == 'C') {
        s_.remove_prefix(3);
        seconds = 0;
        return nullptr;
      }
    }
    if (s_.empty()) return kTooShort;
    if (s_[0] == 'Z' || s_[0] == 'z') {
      s_.remove_prefix(1);
      seconds = 0;
      return nullptr;
    }
    bool negative;
    if (s_[0] == '+') {
      negative = false;
      s_.remove_prefix(1);
    } else if (s_[0] == '-') {
      negative = true;
      s_.remove_prefix(1);
    } else if (s_.substr(0, 3) == "\xe2\x88\x92") {  // U+2212 MINUS SIGN
      negative = true;
      s_.remove_prefix(3);
    } else {
      return kInvalid;
    }
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    // Hours must be exactly two digits: "+2:00" is invalid and "+02" alone is too short. Hours
    // have no bound here; an offset of a day or more is refused by parse_time_into.
    if (s_.size() < 2) return kTooShort;
    if (!is_digit(s_[0]) || !is_digit(s_[1])) return kInvalid;
    const int hours = (s_[0] - '0') * 10 + (s_[1] - '0');
    s_.remove_prefix(2);
    for (;;) {  // any run of colons and white space
      if (!s_.empty() && s_[0] == ':') {
        s_.remove_prefix(1);
        continue;
      }
      const std::size_t n = space_len();
      if (n == 0) break;
      s_.remove_prefix(n);
    }
    if (s_.size() < 2) return kTooShort;
    if (!is_digit(s_[1])) return kInvalid;
    // The second digit is checked first; with a valid second digit, a first digit of 6 to 9 is out
    // of range ("+01:60") and any other non-digit is invalid.
    if (s_[0] >= '6' && s_[0] <= '9') return kOutOfRange;
    if (s_[0] < '0' || s_[0] > '5') return kInvalid;
    const int minutes = (s_[0] - '0') * 10 + (s_[1] - '0');
    s_.remove_prefix(2);
    seconds = (negative ? -1 : 1) * (hours * 3600 + minutes * 60);
    return nullptr;
  }

  bool at_end() const { return s_.empty(); }
  char front() const { return s_[0]; }
  void drop(std::size_t n) { s_.remove_prefix(n); }

 private:
  std::string_view s_;
};

// The form this system writes ("2025-03-01T08:00:00.123Z": four-digit year, fixed positions,
// "T", up to nine fraction digits, "Z"), read without the general scanner. Anything else, and
// every text that would fail, is left to the scanner, which gives the same result for this form.
bool parse_canonical(std::string_view s, UtcTime& out) {
  // 20 characters is the form with no fraction; 30 adds '.' and nine digits. Texts of any other
  // length go to the scanner.
  const std::size_t n = s.size();
  if (n < 20 || n > 30) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (p[4] != '-' || p[7] != '-' || p[10] != 'T' || p[13] != ':' || p[16] != ':' || p[n - 1] != 'Z') return false;
  // Unsigned subtraction wraps bytes below '0' to large values, so one > 9 test rejects non-digits
  // on both sides.
  auto dig = [p](int i) { return static_cast<unsigned>(p[i]) - unsigned{'0'}; };
  const unsigned y0 = dig(0), y1 = dig(1), y2 = dig(2), y3 = dig(3), mo0 = dig(5), mo1 = dig(6), d0 = dig(8), d1 = dig(9),
                 h0 = dig(11), h1 = dig(12), mi0 = dig(14), mi1 = dig(15), s0 = dig(17), s1 = dig(18);
  if ((y0 > 9) | (y1 > 9) | (y2 > 9) | (y3 > 9) | (mo0 > 9) | (mo1 > 9) | (d0 > 9) | (d1 > 9) | (h0 > 9) | (h1 > 9) |
      (mi0 > 9) | (mi1 > 9) | (s0 > 9) | (s1 > 9))
    return false;
  const unsigned year = y0 * 1000 + y1 * 100 + y2 * 10 + y3;
  const unsigned month = mo0 * 10 + mo1, day = d0 * 10 + d1;
  const unsigned hour = h0 * 10 + h1, minute = mi0 * 10 + mi1, second = s0 * 10 + s1;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month - 1 > 11 also catches month 0, which wraps in unsigned arithmetic. Second 60 fails here
  // and is left to the scanner, which reads it as a leap second.
  if (month - 1 > 11 || day == 0 || hour > 23 || minute > 59 || second > 59) return false;
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  // The bool adds 1 only for February of a leap year: 2024-02-29 passes, 2025-02-29 does not.
  if (day > kDays[month - 1] + (month == 2 && leap)) return false;
  std::uint32_t nanos = 0;
  if (n > 20) {
    if (p[19] != '.' || n == 21) return false;
    const std::size_t digits = n - 21;
    std::size_t i = 20;
    // With eight or more digits, eight_digits gives the first eight as one value, or a negative
    // result when it rejects them; the loop then adds any ninth digit.
    if (digits >= 8) {
      const std::int64_t first8 = eight_digits(s.data() + 20);
      if (first8 < 0) return false;
      nanos = static_cast<std::uint32_t>(first8);
      i = 28;
    }
    for (; i < n - 1; ++i) {
      const unsigned c = p[i] - unsigned{'0'};
      if (c > 9) return false;
      nanos = nanos * 10 + c;
    }
    static constexpr std::uint32_t kScale[] = {1, 100000000, 10000000, 1000000, 100000, 10000, 1000, 100, 10, 1};
    nanos *= kScale[digits];
  }
  out.seconds = days_from_civil_0_9999(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  out.nanos = nanos;
  return true;
}

}  // namespace

std::expected<UtcTime, std::string> parse_time(std::string_view text) {
  UtcTime t;
  if (const char* err = parse_time_into(text, t)) return std::unexpected(std::string(err));
  return t;
}

const char* parse_time_into(std::string_view text, UtcTime& out) {
  // The fast path succeeds only for the written form; any other text, including a malformed one of
  // that shape, is read again from its start by the scanner.
  if (parse_canonical(text, out)) return nullptr;
  TimeScanner sc(text);
  std::int64_t year, month, day, hour, minute, second, offset;
  std::uint32_t nanos;
  const char* err;
  auto bad = [](const char* e) { return e; };
  if ((err = sc.numeric(true, INT32_MIN, INT32_MAX, year)) || (err = sc.literal('-')) ||
      (err = sc.numeric(false, 1, 12, month)) || (err = sc.literal('-')) || (err = sc.numeric(false, 1, 31, day)))
    return bad(err);
  if (sc.at_end()) return bad(kTooShort);
  // The date-time separator is one character with no white space around it: in "2025-03-01 T10"
  // the space is the separator, and 'T' then fails as the hour.
  if (sc.front() != 'T' && sc.front() != 't' && sc.front() != ' ') return bad(kInvalid);
  sc.drop(1);
  if ((err = sc.numeric(false, 0, 23, hour)) || (err = sc.literal(':')) || (err = sc.numeric(false, 0, 59, minute)) ||
      (err = sc.literal(':')) || (err = sc.numeric(false, 0, 60, second)) || (err = sc.fraction(nanos)) ||
      (err = sc.offset(offset)))
    return bad(err);
  sc.trim();
  if (!sc.at_end()) return bad(kTooLong);
  // Range checks come after the whole text is read, so a text with a form error reports that error
  // rather than a range error.
  if (year < kMinYear || year > kMaxYear) return bad(kOutOfRange);
  if (static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) return bad(kOutOfRange);
  // The offset stays strictly within a day: "+23:59" is read, "+24:00" is out of range.
  if (offset <= -kSecondsPerDay || offset >= kSecondsPerDay) return bad(kOutOfRange);
  // A leap second (:60) is held as the first second of the next minute.
  const std::int64_t local = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kSecondsPerDay +
                             hour * 3600 + minute * 60 + second;
  const std::int64_t utc = local - offset;
  // The year check does not bound the result once the offset is applied:
  // "+262143-12-31T23:59:59-01:00" lands one hour past kMaxSeconds.
  if (utc < kMinSeconds || utc > kMaxSeconds) return bad(kImpossible);
  out = UtcTime{utc, nanos};
  return nullptr;
}

}  // namespace vesk
