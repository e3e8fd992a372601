#pragma once
// Text checks of the control server: whether bytes are UTF-8, and white-space trimming.

#include <string_view>

namespace vesk {

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_utf8(std::string_view bytes);

// `text` (valid UTF-8) without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace vesk
