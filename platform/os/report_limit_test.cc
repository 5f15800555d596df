/*
 * Drives ReportLimit with a clock moved by hand and a scheduler whose tasks run only when RunDue
 * is called, so each test decides when a second ends. The fixture redirects diagnostic output into
 * a list, and Taken empties that list, so each check sees only the lines since the one before.
 */
#include "platform/os/report_limit.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/diag.h"
#include "platform/os/fake.h"

namespace os {
namespace {

using std::chrono::milliseconds;

class ReportLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous = base::SetSink([this](std::string_view t) {
      std::lock_guard lock(mutex);
      lines.emplace_back(t);
    });
  }
  // The sink captures `this`, so the earlier one must be back before the fixture is destroyed.
  void TearDown() override { base::SetSink(std::move(previous)); }

  std::vector<std::string> Taken() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }

  FakeClock clock;
  // Refers to `clock`, which must be declared first.
  FakeScheduler scheduler{clock};
  std::mutex mutex;  // guards lines
  std::vector<std::string> lines;
  base::Sink previous;
};

std::vector<std::string> Repeat(const std::string& line, int n) {
  return std::vector<std::string>(static_cast<std::size_t>(n), line);
}

TEST_F(ReportLimitTest, WritesTheFirstLinesOfASecondAndCountsTheRest) {
  ReportLimit limit("ERROR: cannot write picture", 3, clock, scheduler);
  // Three of the ten lines are written and seven counted. Only the first line left out schedules a
  // task, hence the single one run below.
  for (int i = 0; i < 10; ++i) limit.Report("ERROR: disk %d\n", 7);
  EXPECT_EQ(Taken(), Repeat("ERROR: disk 7\n", 3));

  clock.Advance(milliseconds(999));
  EXPECT_EQ(scheduler.RunDue(), 0);
  clock.Advance(milliseconds(1));
  EXPECT_EQ(scheduler.RunDue(), 1);
  EXPECT_EQ(Taken(), std::vector<std::string>{
                         "ERROR: cannot write picture: 7 more like this in "
                         "the last second\n"});

  // A quiet second later the share is whole again, with no summary of zero.
  clock.Advance(std::chrono::seconds(5));
  // Exactly the share of three, so nothing is left out and no task is scheduled.
  for (int i = 0; i < 3; ++i) limit.Report("again\n");
  EXPECT_EQ(scheduler.RunDue(), 0);
  EXPECT_EQ(Taken(), Repeat("again\n", 3));
}

TEST_F(ReportLimitTest, ALineOfTheNextSecondComesAfterTheCountOfThisOne) {
  ReportLimit limit("store", 1, clock, scheduler);
  limit.Report("a\n");
  limit.Report("b\n");
  limit.Report("c\n");
  clock.Advance(milliseconds(1500));  // the summary task has not run yet
  // Opens a new window at 1500 ms and writes the old count first. The next line is counted, but
  // the first task is still due, so no second one is scheduled.
  limit.Report("d\n");
  limit.Report("e\n");
  EXPECT_EQ(Taken(),
            (std::vector<std::string>{
                "a\n", "store: 2 more like this in the last second\n", "d\n"}));
  // The late task of the first second writes nothing twice; the second
  // second's own count is told at its end.
  scheduler.RunDue();
  EXPECT_TRUE(Taken().empty());
  // The late task found one line counted in the newer window and scheduled itself again for 1500 +
  // 1000 = 2500 ms, which this step reaches.
  clock.Advance(milliseconds(1000));
  scheduler.RunDue();
  EXPECT_EQ(Taken(), std::vector<std::string>{
                         "store: 1 more like this in the last second\n"});
  EXPECT_EQ(scheduler.Pending(), 0u);
}

TEST_F(ReportLimitTest, AdmitCountsLinesWrittenElsewhere) {
  ReportLimit limit("accept", 2, clock, scheduler);
  std::vector<bool> admitted;
  for (int i = 0; i < 4; ++i) admitted.push_back(limit.Admit());
  EXPECT_EQ(admitted, (std::vector<bool>{true, true, false, false}));
}

TEST_F(ReportLimitTest, ATaskOutlivingItsLimitWritesTheCount) {
  {
    // The task shares ownership of the state, so the count survives the end of this block.
    ReportLimit limit("gone", 1, clock, scheduler);
    limit.Report("x\n");
    limit.Report("y\n");
  }
  clock.Advance(std::chrono::seconds(1));
  scheduler.RunDue();
  EXPECT_EQ(Taken(),
            (std::vector<std::string>{
                "x\n", "gone: 1 more like this in the last second\n"}));
}

TEST_F(ReportLimitTest, ThreadsShareOneSecondsShare) {
  ReportLimit limit("busy", 5, clock, scheduler);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&limit] {
      for (int i = 0; i < 100; ++i) limit.Report("line\n");
    });
  }
  // The clock stands still until all threads are done, so their 800 calls fall in one window: 5
  // written, 795 counted.
  for (auto& t : threads) t.join();
  clock.Advance(std::chrono::seconds(1));
  scheduler.RunDue();
  std::vector<std::string> want = Repeat("line\n", 5);
  want.push_back("busy: 795 more like this in the last second\n");
  EXPECT_EQ(Taken(), want);
}

}  // namespace
}  // namespace os
