#include "platform/os/random.h"

#include <array>
#include <set>

#include <gtest/gtest.h>

namespace os {
namespace {

TEST(SystemRandomTest, FillsLargeBuffersWithVaryingBytes) {
  // 1 MiB is more than one getrandom call returns at once.
  std::vector<std::uint8_t> big(1 << 20, 0);
  ASSERT_TRUE(SystemRandom().Fill(big).has_value());
  std::set<std::uint8_t> seen(big.begin(), big.end());
  EXPECT_EQ(seen.size(), 256u);
  std::array<std::uint8_t, 0> none{};
  EXPECT_TRUE(SystemRandom().Fill(none).has_value());
}

}  // namespace
}  // namespace os
