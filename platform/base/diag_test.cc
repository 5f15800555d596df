/*
 * Checks the expansion of each directive, then the delivery of reports from several threads to a
 * replaced sink. The second test installs its sink before the threads start and restores the old
 * one after they have joined.
 */
#include "platform/base/diag.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(FormatTest, ExpandsEachDirective) {
  EXPECT_EQ(
      Format("ERROR: cannot open config file %q: %s\n",
             {"a\"b.conf", "open a\"b.conf: no such file or directory"}),
      "ERROR: cannot open config file \"a\\\"b.conf\": open a\"b.conf: no "
      "such file or directory\n");
  EXPECT_EQ(Format("cannot listen at %s:%d: %s\n", {"::1", 8000, "x"}),
            "cannot listen at ::1:8000: x\n");
  // Reads as "%d", "%%", "%d"; the largest 64-bit value shows that no number is narrowed.
  EXPECT_EQ(Format("%d%%%d", {-5, std::int64_t{9223372036854775807}}),
            "-5%9223372036854775807");
  EXPECT_EQ(Format("no line break %q", {"p"}), "no line break \"p\"");
}

TEST(ReportTest, EachReportReachesTheSinkWhole) {
  std::vector<std::string> seen;
  // The vector needs no lock of its own, because ReportText calls the sink under its mutex.
  Sink previous = SetSink([&](std::string_view t) { seen.emplace_back(t); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) Report("thread %d line %d\n", t, i);
    });
  }
  for (auto& th : threads) th.join();
  SetSink(std::move(previous));
  ASSERT_EQ(seen.size(), 400u);
  for (const std::string& line : seen) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(line.rfind("thread ", 0), 0u);
    EXPECT_EQ(line.back(), '\n');
  }
}

}  // namespace
}  // namespace base
