/*
 * Table-driven checks of is_utf8 and trim_white_space: each case pairs the input bytes with the
 * expected result, and the loop checks them one by one, printing the input of any case that fails.
 */
#include "ipc_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

TEST(IpcText, Utf8Validity) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The invalid cases cover a bad lead byte, a sequence cut short, overlong two- and three-byte
  // forms, a surrogate, a value above U+10FFFF, a lone continuation and an ASCII byte where a
  // continuation belongs.
  const Case cases[] = {
      {"", true},
      {"plain {\"cmd\":\"list\"}\n", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // é € 😀
      {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
      {std::string("a\0b", 3), true},
      {"\xFF", false},
      {"\xC3", false},              // cut short
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // lone continuation
      {"\xE2\x82x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

TEST(IpcText, TrimsUnicodeWhiteSpaceOnBothEnds) {
  struct Case {
    std::string in, out;
  };
  // The last two cases put multi-byte white space at both ends, so trimming must step over whole
  // characters rather than single bytes.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  abc \n", "abc"},
      {"a b", "a b"},
      {"\xC2\xA0" "abc" "\xE2\x80\xA8", "abc"},  // U+00A0 and U+2028
      {"\xC3\xA9", "\xC3\xA9"},                  // é is not white space
      {"\xE3\x80\x80x\xC2\x85", "x"},            // U+3000 and U+0085
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << ::testing::PrintToString(c.in);
}

}  // namespace
}  // namespace vesk
