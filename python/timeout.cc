#include "timeout.h"

#include <Python.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace vesk::py {
namespace {

constexpr std::uint64_t NANOS_PER_SECOND = 1'000'000'000;

// x * 1e9 rounded to the nearest integer, ties to even, computed exactly: x = m * 2^e with an
// integer mantissa m, so the product is m * 1e9 shifted by e. Only called for 0 <= x < 2^64.
unsigned __int128 exact_nanos(double x) {
  int exp = 0;
  const double frac = std::frexp(x, &exp);  // x = frac * 2^exp, 0.5 <= frac < 1
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(frac, 53));
  const int shift = exp - 53;  // x = mantissa * 2^shift exactly
  const unsigned __int128 product = static_cast<unsigned __int128>(mantissa) * NANOS_PER_SECOND;
  if (shift >= 0) return product << shift;  // x < 2^64 keeps this below 2^124
  const int right = -shift;
  if (right >= 128) return 0;  // far below half a nanosecond
  const unsigned __int128 quotient = product >> right;
  const unsigned __int128 remainder = product - (quotient << right);
  const unsigned __int128 half = static_cast<unsigned __int128>(1) << (right - 1);
  if (remainder > half || (remainder == half && (quotient & 1) != 0)) return quotient + 1;
  return quotient;
}

}  // namespace

std::optional<Duration> timeout_to_duration(double seconds) {
  if (std::isnan(seconds) || std::isinf(seconds) || seconds < 0.0) {
    PyErr_SetString(PyExc_ValueError, "timeout must be a non-negative number");
    return std::nullopt;
  }
  if (seconds >= 18446744073709551616.0) {  // 2^64
    return Duration{std::numeric_limits<std::uint64_t>::max(), static_cast<std::uint32_t>(NANOS_PER_SECOND - 1)};
  }
  if (seconds == 0.0) return Duration{0, 0};  // also -0.0
  const unsigned __int128 total = exact_nanos(seconds);
  const unsigned __int128 whole = total / NANOS_PER_SECOND;
  if (whole > std::numeric_limits<std::uint64_t>::max()) {
    return Duration{std::numeric_limits<std::uint64_t>::max(), static_cast<std::uint32_t>(NANOS_PER_SECOND - 1)};
  }
  return Duration{static_cast<std::uint64_t>(whole), static_cast<std::uint32_t>(total % NANOS_PER_SECOND)};
}

}  // namespace vesk::py
