#pragma once
// UTF-8 checks and Unicode white-space trimming over raw bytes, for the log reader and the
// duration texts.

#include <cstddef>
#include <string_view>

namespace vesk {

struct Utf8Check {
  bool ok = true;
  std::size_t valid_up_to = 0;     // length of the longest valid prefix
  bool truncated_at_end = false;  // the failure is a multi-byte character cut off by the end
};

// Checks the UTF-8 of `text` strictly: no overlong forms, no surrogates, nothing above U+10FFFF.
Utf8Check check_utf8(std::string_view text);

// `text` without the Unicode white space (the White_Space property: ASCII tab to carriage return
// and space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at
// either end. Bytes that are not UTF-8 are not white space. The result views `text`.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace vesk
