#include "utf8.h"

#include <cstdint>
#include <cstring>

namespace vesk {

Utf8Check check_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Log lines are nearly all ASCII: take eight bytes at a time while none has its top bit set.
    while (i + 32 <= n) {
      std::uint64_t w[4];
      std::memcpy(w, p + i, 32);
      if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) break;
      i += 32;
    }
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;       // no overlong forms
      else if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;       // no overlong forms
      else if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return {false, i, false};
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= n) return {false, i, true};
      const unsigned char c = p[i + k];
      const unsigned char l = k == 1 ? lo : 0x80;
      const unsigned char h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) return {false, i, false};
    }
    i += len;
  }
  return {true, n, false};
}

namespace {

bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Length of the white-space character that starts `s`, or 0.
std::size_t leading_space(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (s.empty()) return 0;
  if (ascii_space(p[0])) return 1;
  if (p[0] == 0xC2 && s.size() >= 2 && (p[1] == 0x85 || p[1] == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (p[0] == 0xE1 && p[1] == 0x9A && p[2] == 0x80) return 3;  // U+1680
  if (p[0] == 0xE2 && p[1] == 0x80 &&
      (p[2] <= 0x8A || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF) && p[2] >= 0x80)
    return 3;                                                   // U+2000..200A, 2028, 2029, 202F
  if (p[0] == 0xE2 && p[1] == 0x81 && p[2] == 0x9F) return 3;  // U+205F
  if (p[0] == 0xE3 && p[1] == 0x80 && p[2] == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends `s`, or 0.
std::size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(static_cast<unsigned char>(s.back()))) return 1;
  if (s.size() >= 2 && leading_space(s.substr(s.size() - 2)) == 2) return 2;
  if (s.size() >= 3 && leading_space(s.substr(s.size() - 3)) == 3) return 3;
  return 0;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  while (std::size_t k = leading_space(text)) text.remove_prefix(k);
  while (std::size_t k = trailing_space(text)) text.remove_suffix(k);
  return text;
}

}  // namespace vesk
