/*
 * Turns the `at` value of a schedule into a UTC instant. parse_rfc3339_strict reads a text in one
 * pass with a single cursor `pos`, which the helpers move forward only over characters they
 * accept. Each failure returns one of the four fixed messages. at_to_instant takes an aware
 * datetime by its fields and its utcoffset(), hands a str to the parser, and refuses anything
 * else.
 */
#include "at_time.h"

#include <datetime.h>

#include "args.h"
#include "pyref.h"

namespace vesk::py {
namespace {

constexpr const char* OUT_OF_RANGE = "input is out of range";
constexpr const char* INVALID = "input contains invalid characters";
constexpr const char* TOO_SHORT = "premature end of input";
constexpr const char* TOO_LONG = "trailing input";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits at `pos`.
std::expected<unsigned, std::string> digits(std::string_view s, std::size_t& pos, std::size_t n) {
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (pos >= s.size()) return std::unexpected(TOO_SHORT);
    if (!is_digit(s[pos])) return std::unexpected(INVALID);
    v = v * 10 + static_cast<unsigned>(s[pos] - '0');
    ++pos;
  }
  return v;
}

std::expected<void, std::string> expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size()) return std::unexpected(TOO_SHORT);
  if (s[pos] != c) return std::unexpected(INVALID);
  ++pos;
  return {};
}

// Declares `var_r` and `var` in the enclosing scope, so each name can be used only once per
// function. On an error it returns that error at once.
#define VESK_TRY(var, expr)                          \
  auto var##_r = (expr);                             \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = *var##_r

// The do-while makes the macro a single statement, so it stays correct after an unbraced if.
#define VESK_TRY_VOID(expr)                      \
  do {                                           \
    auto r_ = (expr);                            \
    if (!r_) return std::unexpected(r_.error()); \
  } while (0)

}  // namespace

std::expected<UtcTime, std::string> parse_rfc3339_strict(std::string_view s) {
  // 19 is the length of "YYYY-MM-DDTHH:MM:SS", the shortest prefix before the offset. A shorter
  // text reports a premature end even if its characters are also invalid.
  if (s.size() < 19) return std::unexpected(TOO_SHORT);
  std::size_t pos = 0;
  VESK_TRY(year, digits(s, pos, 4));
  VESK_TRY_VOID(expect(s, pos, '-'));
  VESK_TRY(month, digits(s, pos, 2));
  if (month < 1 || month > 12) return std::unexpected(OUT_OF_RANGE);
  VESK_TRY_VOID(expect(s, pos, '-'));
  VESK_TRY(day, digits(s, pos, 2));
  if (day < 1 || day > 31) return std::unexpected(OUT_OF_RANGE);
  if (pos >= s.size()) return std::unexpected(TOO_SHORT);
  if (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ') return std::unexpected(INVALID);
  ++pos;
  // Each field is checked as soon as it is read; the day against its month only at the end.
  VESK_TRY(hour, digits(s, pos, 2));
  if (hour > 23) return std::unexpected(OUT_OF_RANGE);
  VESK_TRY_VOID(expect(s, pos, ':'));
  VESK_TRY(minute, digits(s, pos, 2));
  if (minute > 59) return std::unexpected(OUT_OF_RANGE);
  VESK_TRY_VOID(expect(s, pos, ':'));
  VESK_TRY(second, digits(s, pos, 2));
  if (second > 60) return std::unexpected(OUT_OF_RANGE);

  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    if (pos >= s.size()) return std::unexpected(TOO_SHORT);
    if (!is_digit(s[pos])) return std::unexpected(INVALID);
    // The first fractional digit is worth 100,000,000 ns, so ".25" gives 200,000,000 + 50,000,000
    // = 250,000,000. The total stays below 10^9.
    std::uint32_t scale = 100'000'000;
    while (pos < s.size() && is_digit(s[pos])) {
      nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;  // the tenth digit on adds 0
      scale /= 10;
      ++pos;
    }
  }

  std::int64_t offset_seconds = 0;
  // An offset or "Z" is required, so a text that ends after the seconds or the fraction is too
  // short.
  if (pos >= s.size()) return std::unexpected(TOO_SHORT);
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else {
    int sign = 0;
    if (s[pos] == '+') {
      sign = 1;
      ++pos;
    } else if (s[pos] == '-') {
      sign = -1;
      ++pos;
    } else if (s.substr(pos, 3) == "\xE2\x88\x92") {  // U+2212 MINUS SIGN
      sign = -1;
      pos += 3;
    } else if (s.size() - pos < 3 && std::string_view("\xE2\x88\x92").starts_with(s.substr(pos))) {
      return std::unexpected(TOO_SHORT);
    } else {
      return std::unexpected(INVALID);
    }
    VESK_TRY(off_h, digits(s, pos, 2));
    VESK_TRY_VOID(expect(s, pos, ':'));
    VESK_TRY(off_m, digits(s, pos, 2));
    // Examples: "+24:00" and "+05:60" are out of range.
    if (off_m >= 60 || off_h >= 24) return std::unexpected(OUT_OF_RANGE);
    // Example: "-05:30" gives -19800. Subtracting it below adds 5.5 hours, so 12:00 local becomes
    // 17:30 UTC.
    offset_seconds = sign * static_cast<std::int64_t>(off_h * 3600 + off_m * 60);
  }
  // Trailing text is reported before an impossible date, so "2023-02-30T00:00:00Zx" reports
  // trailing input.
  if (pos != s.size()) return std::unexpected(TOO_LONG);

  if (day > days_in_month(year, month)) return std::unexpected(OUT_OF_RANGE);
  // A leap second has no instant of its own here; it is read as the first second after it, which
  // keeps later-than comparisons right.
  const std::int64_t local = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  // Offsets are whole minutes, so the nanoseconds carry over unchanged.
  return UtcTime{local - offset_seconds, nanos};
}

std::optional<UtcTime> at_to_instant(PyObject* value) {
  // The datetime C API is loaded on first use. If that import fails, the pointer stays null and
  // the import's exception is left set.
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) return std::nullopt;
  }
  // Without a tzinfo a datetime is naive, whatever a subclass's utcoffset() may answer.
  if (PyDateTime_Check(value) && PyDateTime_DATE_GET_TZINFO(value) != Py_None) {
    // May run Python code of the tzinfo.
    PyRef offset = PyRef::steal(PyObject_CallMethod(value, "utcoffset", nullptr));
    if (!offset) return std::nullopt;
    if (offset.get() != Py_None) {
      if (!PyDelta_Check(offset.get())) {
        PyErr_SetString(PyExc_TypeError, "utcoffset() must return a timedelta or None");
        return std::nullopt;
      }
      const std::int64_t days = days_from_civil(PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value),
                                                PyDateTime_GET_DAY(value));
      std::int64_t secs = days * 86400 + PyDateTime_DATE_GET_HOUR(value) * 3600 +
                          PyDateTime_DATE_GET_MINUTE(value) * 60 + PyDateTime_DATE_GET_SECOND(value);
      std::int64_t micros = PyDateTime_DATE_GET_MICROSECOND(value);
      // A timedelta keeps days signed and seconds in 0..86399. An offset of -1 hour is days -1
      // with 82800 seconds, and subtracting it adds 3600.
      secs -= static_cast<std::int64_t>(PyDateTime_DELTA_GET_DAYS(offset.get())) * 86400 +
              PyDateTime_DELTA_GET_SECONDS(offset.get());
      micros -= PyDateTime_DELTA_GET_MICROSECONDS(offset.get());
      // Both microsecond values lie in 0..999999, so at most one borrow is needed. For example, 0
      // minus 500000 becomes 500000, one second earlier.
      if (micros < 0) {
        micros += 1'000'000;
        secs -= 1;
      }
      return UtcTime{secs, static_cast<std::uint32_t>(micros * 1000)};
    }
  } else if (PyUnicode_Check(value)) {
    auto text = to_string(value);
    if (!text) return std::nullopt;
    auto instant = parse_rfc3339_strict(*text);
    if (!instant) {
      PyErr_Format(PyExc_ValueError, "invalid at datetime: %s", instant.error().c_str());
      return std::nullopt;
    }
    return *instant;
  }
  // Reached by str-free non-datetimes, naive datetimes, and aware ones whose utcoffset() returned
  // None.
  PyRef type_name = PyRef::steal(PyType_GetName(Py_TYPE(value)));
  if (!type_name) return std::nullopt;
  PyErr_Format(PyExc_ValueError, "at must be timezone-aware datetime or RFC3339 string, got %U", type_name.get());
  return std::nullopt;
}

}  // namespace vesk::py
