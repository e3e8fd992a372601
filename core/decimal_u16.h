#pragma once
// Decimal numbers of 0 to 65535 as ports and status codes are written: digits only, leading zeros
// allowed, and, where the caller admits it, one leading "+".

#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk {

// The value of `text`, or nothing when it is empty, holds anything but digits (after the one
// optional "+" when `plus_allowed`) or exceeds 65535.
std::optional<std::uint16_t> parse_decimal_u16(std::string_view text, bool plus_allowed);

}  // namespace vesk
