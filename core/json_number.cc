/*
 * Writes integers and doubles as JSON number text into a caller's string. Integers go straight
 * through std::to_chars. A double is first written in scientific form to get its shortest
 * round-trip digits and its decimal exponent, and those pieces are then laid out in plain or
 * exponent notation.
 */
#include "json_number.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace vesk::json {

void append_u64(std::string& out, std::uint64_t v) {
  // 24 bytes hold the 20 digits of UINT64_MAX, or the sign and 19 digits of INT64_MIN.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_f64(std::string& out, double v) {
  // NaN and the infinities have no JSON form, so they are written as null.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The scientific form gives the shortest round-trip digits and the decimal exponent; both
  // layouts are then built from those.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  bool neg = false;
  if (*p == '-') {
    neg = true;
    ++p;
  }
  char digits[24];
  int nd = 0;
  const char* e = p;
  while (e < end && *e != 'e') {
    if (*e != '.') digits[nd++] = *e;
    ++e;
  }
  int exp = 0;
  // from_chars does not accept a leading '+', so it is stepped over: "1e+16" yields exp 16 and
  // "1e-05" yields -5.
  if (e < end) std::from_chars(e + 1 + (e[1] == '+'), end, exp);
  // Drop trailing zeros of the significand ("3e+01" comes as "3e+01", but be safe).
  while (nd > 1 && digits[nd - 1] == '0') --nd;
  if (neg) out += '-';
  const bool is_zero = nd == 1 && digits[0] == '0';
  // Exponents -5 through 15 are written plainly. 30.0 arrives as "3e+01" (digits "3", exp 1) and
  // becomes "3", one zero and ".0", giving "30.0". 0.00001 becomes "0.", four zeros and "1".
  // 123.45 ("1.2345e+02") splits after exp + 1 = 3 digits, giving "123.45".
  if (is_zero || (exp >= -5 && exp < 16)) {
    // Zero, including negative zero after its sign, is written "0.0".
    if (is_zero) {
      out += "0.0";
    } else if (exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, static_cast<std::size_t>(nd));
    } else if (nd <= exp + 1) {
      out.append(digits, static_cast<std::size_t>(nd));
      out.append(static_cast<std::size_t>(exp + 1 - nd), '0');
      out += ".0";
    } else {
      out.append(digits, static_cast<std::size_t>(exp + 1));
      out += '.';
      out.append(digits + exp + 1, static_cast<std::size_t>(nd - exp - 1));
    }
    return;
  }
  // Outside that range, 2.5e-7 arrives as digits "25" with exp -7 and is written "2.5e-7", with no
  // zero padding on the exponent.
  out += digits[0];
  if (nd > 1) {
    out += '.';
    out.append(digits + 1, static_cast<std::size_t>(nd - 1));
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  append_i64(out, exp < 0 ? -exp : exp);
}

}  // namespace vesk::json
