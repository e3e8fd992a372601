#include "os_random.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace vesk {
namespace {

TEST(OsRandom, FillsEveryByte) {
  // A buffer large enough that a source returning short reads, or leaving a tail untouched,
  // would show up as a run of zero bytes at its end.
  std::vector<std::byte> buf(1 << 16, std::byte{0});
  ASSERT_TRUE(os_random_bytes(buf));
  std::array<int, 256> counts{};
  for (std::byte b : buf) ++counts[std::to_integer<unsigned>(b)];
  for (int c : counts) EXPECT_GT(c, 100);  // 256 expected per value
  std::size_t tail_zeros = 0;
  for (auto it = buf.rbegin(); it != buf.rend() && *it == std::byte{0}; ++it) ++tail_zeros;
  EXPECT_LT(tail_zeros, 8u);

  std::array<std::byte, 16> a{}, b{};
  ASSERT_TRUE(os_random_bytes(a));
  ASSERT_TRUE(os_random_bytes(b));
  EXPECT_NE(a, b);
  EXPECT_TRUE(os_random_bytes(std::span<std::byte>{}));
}

}  // namespace
}  // namespace vesk
