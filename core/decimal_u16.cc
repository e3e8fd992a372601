#include "decimal_u16.h"

namespace vesk {

std::optional<std::uint16_t> parse_decimal_u16(std::string_view text, bool plus_allowed) {
  if (plus_allowed && !text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked at every digit, so that no length of text can wrap the sum.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace vesk
