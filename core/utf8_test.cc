#include "utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(Utf8, ChecksStrictly) {
  struct Case {
    std::string text;
    bool ok;
    std::size_t valid_up_to;
    bool truncated;
  };
  const Case cases[] = {
      {"", true, 0, false},
      {"plain ascii text, longer than eight bytes", true, 41, false},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, 14, false},
      {"\xF4\x8F\xBF\xBF", true, 4, false},       // U+10FFFF
      {"ab\xC3", false, 2, true},                 // 2-byte character cut after its lead
      {"ab\xE2\x82", false, 2, true},             // 3-byte character cut after two bytes
      {"ab\xF0\x9F\x98", false, 2, true},         // 4-byte character cut after three bytes
      {"ab\xC3x", false, 2, false},               // a lead without its continuation
      {"\xC0\xAF", false, 0, false},              // overlong slash
      {"\xE0\x80\xAF", false, 0, false},          // overlong
      {"\xED\xA0\x80", false, 0, false},          // a surrogate
      {"\xF4\x90\x80\x80", false, 0, false},      // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", false, 0, false},  // five-byte forms do not exist
      {"abcdefghij\x80", false, 10, false},       // a stray continuation after the fast path
      {"\xEF\xBB\xBF{}", true, 5, false},         // a byte-order mark is valid UTF-8
  };
  for (const auto& c : cases) {
    const Utf8Check r = check_utf8(c.text);
    EXPECT_EQ(r.ok, c.ok) << c.text;
    EXPECT_EQ(r.valid_up_to, c.valid_up_to) << c.text;
    EXPECT_EQ(r.truncated_at_end, c.truncated) << c.text;
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\r\v\f{}\r \t"), "{}");
  EXPECT_EQ(trim_unicode_whitespace("\xC2\xA0\xE3\x80\x80{}\xE2\x80\xA8\xC2\x85\xE2\x80\x8A"), "{}");
  EXPECT_EQ(trim_unicode_whitespace("\xE1\x9A\x80x\xE2\x81\x9F\xE2\x80\xAF"), "x");
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
  // Not white space: the byte-order mark, NUL, U+200B (zero width space) and broken bytes.
  EXPECT_EQ(trim_unicode_whitespace("\xEF\xBB\xBF{}"), "\xEF\xBB\xBF{}");
  EXPECT_EQ(trim_unicode_whitespace(std::string("\0x\0", 3)), std::string("\0x\0", 3));
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B{}"), "\xE2\x80\x8B{}");
  EXPECT_EQ(trim_unicode_whitespace("{} \xE2\x80"), "{} \xE2\x80");
  EXPECT_EQ(trim_unicode_whitespace("\xC2"), "\xC2");
}

}  // namespace
}  // namespace vesk
