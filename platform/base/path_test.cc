/*
 * Runs CleanPath over a table of paths and their expected forms.
 */
#include "platform/base/path.h"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(CleanPathTest, CleansByTextAlone) {
  struct Case {
    std::string_view in, want;
  };
  // In "/../a/../.." the first and last ".." meet the bare root and vanish, while "a/b/../../.."
  // runs out of elements and keeps its last one.
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"/a/./b/.", "/a/b"},
      {"a/b/..", "a"},
      {"a/b/../..", "."},
      {"a/b/../../..", ".."},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"/..", "/"},
      {"/../a/../..", "/"},
      {"/a/b/c/../../d/", "/a/d"},
      {"...", "..."},
      {"a/.../..b", "a/.../..b"},
  };
  for (const Case& c : cases) {
    // Names the input when a case fails, since the cases share the same assertions.
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(CleanPath(c.in), c.want);
    // Cleaning again changes nothing.
    EXPECT_EQ(CleanPath(c.want), c.want);
  }
}

}  // namespace
}  // namespace base
