#pragma once
// Decimal digits read eight bytes at a time: one load, one check and a few multiplications in
// place of a branch per digit. The log readers parse a time and several numbers on every line.

#include <bit>
#include <cstdint>
#include <cstring>

namespace vesk {

// The eight bytes at `p` as a number whose lowest byte is p[0].
inline std::uint64_t load_le64(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  return w;
}

// For `v`, eight bytes each XORed with '0' (a digit then holds its value): the high nibble of
// every byte that held no digit, 0 in the others. A byte's high nibble is set outright, or by
// adding 6 to a value from 10 to 15. Adding 6 carries out of a byte only when that byte is flagged
// already, so the lowest flagged byte is the first that held no digit.
constexpr std::uint64_t non_digit_bytes(std::uint64_t v) {
  return (v | (v + 0x0606060606060606ull)) & 0xF0F0F0F0F0F0F0F0ull;
}

// The number whose eight decimal digits are the bytes of `v`, as digit values 0 to 9 with the
// first digit in the lowest byte: pairs, then quads, then the two halves folded at once.
constexpr std::uint64_t eight_digit_number(std::uint64_t v) {
  std::uint64_t n = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFull;
  n = (n * 100 + (n >> 16)) & 0x0000FFFF0000FFFFull;
  return (n * 10000 + (n >> 32)) & 0xFFFFFFFFull;
}

// The eight characters at `p` as their number when all are digits '0'-'9', or -1.
inline std::int64_t eight_digits(const char* p) {
  const std::uint64_t v = load_le64(p) ^ 0x3030303030303030ull;
  if (non_digit_bytes(v) != 0) return -1;
  return static_cast<std::int64_t>(eight_digit_number(v));
}

}  // namespace vesk
