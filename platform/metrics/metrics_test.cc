/*
 * Checks the registry's text output, the identity of its series, escaping, histogram buckets,
 * number formatting, process figures and use from several threads. The tests that need a Registry
 * build their own, so no series carries over from one test to another. Results are read from
 * Expose(), either compared as a whole text, which also fixes order, spacing and line ends, or
 * through valueOf(), which picks one unlabelled series out of it.
 */
#include "platform/metrics/metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace metrics {
namespace {

TEST(RegistryTest, ExposesEachFamilyOnceWithItsSeriesInOrder) {
  Registry r;
  r.GetCounter("app_answers_total", "Answers by outcome.",
               {{"outcome", "sent"}})
      .Add(3);
  r.GetGauge("app_queue", "Waiting entries.").Set(-2);
  // Registered after app_queue, yet expected beside the first app_answers_total series: a family
  // keeps the place of its first registration, and its series stay in the order they were added,
  // "sent" before "bad_form".
  r.GetCounter("app_answers_total", "Answers by outcome.",
               {{"outcome", "bad_form"}})
      .Add();
  // The callback supplies the value when Expose() runs, so nothing is set here; labels come out in
  // the order given, a before b.
  r.GaugeFunction("app_read", "Read at scrape.", {{"a", "1"}, {"b", "2"}},
                  [] { return 1.5; });
  r.CounterFunction("app_cpu_seconds_total", "Read at scrape.", {},
                    [] { return 7.0; });
  EXPECT_EQ(r.Expose(),
            "# HELP app_answers_total Answers by outcome.\n"
            "# TYPE app_answers_total counter\n"
            "app_answers_total{outcome=\"sent\"} 3\n"
            "app_answers_total{outcome=\"bad_form\"} 1\n"
            "# HELP app_queue Waiting entries.\n"
            "# TYPE app_queue gauge\n"
            "app_queue -2\n"
            "# HELP app_read Read at scrape.\n"
            "# TYPE app_read gauge\n"
            "app_read{a=\"1\",b=\"2\"} 1.5\n"
            "# HELP app_cpu_seconds_total Read at scrape.\n"
            "# TYPE app_cpu_seconds_total counter\n"
            "app_cpu_seconds_total 7\n");
}

TEST(RegistryTest, SameNameAndLabelsGiveTheSameObject) {
  Registry r;
  Counter& a = r.GetCounter("c_total", "h", {{"k", "v"}});
  Counter& b = r.GetCounter("c_total", "h", {{"k", "v"}});
  // One differing label value is enough for a separate series. The reference `a` is still used
  // after this call, so registering more series must not move existing ones.
  Counter& other = r.GetCounter("c_total", "h", {{"k", "w"}});
  EXPECT_EQ(&a, &b);
  EXPECT_NE(&a, &other);
  a.Add(2);
  b.Add(5);
  // Both references reach one counter: 2 + 5 = 7.
  EXPECT_EQ(a.Value(), 7u);
  EXPECT_EQ(other.Value(), 0u);
}

// The two escapings differ: help text escapes backslash and line break but leaves quotes alone,
// while a label value escapes quotes too.
TEST(RegistryTest, HelpAndLabelValuesAreEscaped) {
  Registry r;
  r.GetGauge("g", "a \\ back\nslash \"quoted\"", {{"path", "C:\\dir\n\"x\""}})
      .Set(1);
  EXPECT_EQ(r.Expose(),
            "# HELP g a \\\\ back\\nslash \"quoted\"\n"
            "# TYPE g gauge\n"
            "g{path=\"C:\\\\dir\\n\\\"x\\\"\"} 1\n");
}

TEST(HistogramTest, BucketsAreCumulativeWithSumAndCount) {
  Registry r;
  Histogram& h =
      r.GetHistogram("d_seconds", "Durations.", {{"step", "x"}}, {0.1, 1, 2.5});
  // On a bound counts into that bucket; beyond the last into +Inf only.
  for (const double v : {0.05, 0.1, 0.5, 1.0, 3.0, 100.0}) h.Observe(v);
  // 2500 ms is observed as 2.5 seconds and lands exactly on the last bound. With the six values
  // above, the buckets hold 2, then 2 + 2 = 4, then 5, and +Inf holds all 7; the sum is 0.65 + 1 +
  // 3 + 100 + 2.5 = 107.15.
  h.ObserveDuration(std::chrono::milliseconds(2500));
  EXPECT_EQ(r.Expose(),
            "# HELP d_seconds Durations.\n"
            "# TYPE d_seconds histogram\n"
            "d_seconds_bucket{step=\"x\",le=\"0.1\"} 2\n"
            "d_seconds_bucket{step=\"x\",le=\"1\"} 4\n"
            "d_seconds_bucket{step=\"x\",le=\"2.5\"} 5\n"
            "d_seconds_bucket{step=\"x\",le=\"+Inf\"} 7\n"
            "d_seconds_sum{step=\"x\"} 107.15\n"
            "d_seconds_count{step=\"x\"} 7\n");
}

// Whole numbers carry no decimal point, and a third needs 16 digits to read back as the same
// double. Comparing texts also lets NaN be checked, which is unequal even to itself as a number.
TEST(FormatValueTest, ShortestTextThatReadsBack) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatValue(c.value), c.text);
  }
}

// The value of the unlabelled series `name` in `text`.
double valueOf(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The name must start the line and be followed by a blank. So "# HELP" and "# TYPE" lines,
    // labelled series ("name{...") and longer names with the same beginning are passed over.
    if (line.rfind(name + " ", 0) == 0)
      return std::stod(line.substr(name.size()));
  }
  // A missing series fails the test but does not stop it; -1 only gives the caller something to go
  // on with.
  ADD_FAILURE() << "no " << name;
  return -1;
}

TEST(ProcessFiguresTest, ReadTheRunningProcess) {
  Registry r;
  RegisterProcessFigures(r);
  const std::string before = r.Expose();
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Stops the test if the open fails, since the count below relies on one more descriptor.
  ASSERT_GE(fd, 0);
  // Must run while `fd` is still open. Descriptors that a scrape itself holds appear in both
  // readings and cancel out in the difference.
  const std::string after = r.Expose();
  ::close(fd);
  EXPECT_EQ(valueOf(after, "process_open_fds"),
            valueOf(before, "process_open_fds") + 1);
  // 1 << 20 is 1048576 bytes: a resident size of a few MiB passes, while the same size given in
  // KiB, a few thousand, would fail.
  EXPECT_GT(valueOf(before, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(valueOf(before, "process_virtual_memory_bytes"),
            valueOf(before, "process_resident_memory_bytes"));
  EXPECT_GT(valueOf(before, "process_max_fds"), 0);
  const double now = std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const double start = valueOf(before, "process_start_time_seconds");
  // The extra second tolerates a start time that rounding puts slightly ahead of the clock.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600);  // this test program started a moment ago
  EXPECT_GE(valueOf(before, "process_cpu_seconds_total"), 0);
}

TEST(CounterConcurrencyTest, AdditionsFromManyThreadsAreAllCounted) {
  Registry r;
  constexpr int threads = 6;
  constexpr int perThread = 20000;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // `t` is copied because the loop goes on changing it; `r` is shared by reference and outlives
    // the threads because they are joined below.
    workers.emplace_back([&r, t] {
      // Half look the series up each time, as a lazily registering caller.
      for (int i = 0; i < perThread; ++i) {
        // The lookup is repeated in each round, so threads race both to create the series and to
        // add to it.
        r.GetCounter("n_total", "h").Add();
        r.GetHistogram("h_seconds", "h", {{"t", std::to_string(t % 2)}}, {1})
            .Observe(0.5);
        r.GetGauge("g", "h").Add(1);
      }
    });
  }
  for (int i = 0; i < 100; ++i) (void)r.Expose();  // scrapes meanwhile
  // The final scrape may be compared exactly only after the joins: 6 * 20000 = 120000 additions
  // for the counter and the gauge.
  for (std::thread& w : workers) w.join();
  const std::string text = r.Expose();
  EXPECT_EQ(valueOf(text, "n_total"), threads * perThread);
  EXPECT_EQ(valueOf(text, "g"), threads * perThread);
  // t % 2 sends three of the six threads to each label value, so each histogram counts 3 * 20000 =
  // 60000.
  EXPECT_NE(text.find("h_seconds_count{t=\"0\"} 60000\n"), std::string::npos);
  EXPECT_NE(text.find("h_seconds_count{t=\"1\"} 60000\n"), std::string::npos);
}

}  // namespace
}  // namespace metrics
