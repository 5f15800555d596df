/*
 * Exercises Result with a move-only value and with void, each in success and in failure.
 */
#include "platform/base/result.h"

#include <memory>

#include <gtest/gtest.h>

namespace base {
namespace {

Result<std::unique_ptr<int>> make(bool ok) {
  if (!ok) return Error{Code::NotFound, "open x: no such file or directory"};
  return std::make_unique<int>(7);
}

TEST(ResultTest, HoldsMoveOnlyValueOrError) {
  auto good = make(true);
  ASSERT_TRUE(good.has_value());
  // The first star unwraps the Result, the second the pointer.
  EXPECT_EQ(**good, 7);
  // Moving good selects the && overload, which gives up the pointer; good still reports a value
  // afterwards, but that pointer is null.
  std::unique_ptr<int> taken = *std::move(good);
  EXPECT_EQ(*taken, 7);

  auto bad = make(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Code::NotFound);
  EXPECT_EQ(bad.error().message, "open x: no such file or directory");
}

TEST(ResultTest, VoidResultCarriesOnlyFailure) {
  Result<void> ok;
  EXPECT_TRUE(ok.has_value());
  Result<void> failed = Fail("write: disk full");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, Code::Failed);
}

}  // namespace
}  // namespace base
