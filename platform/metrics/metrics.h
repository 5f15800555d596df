// Figures for the operator: counters, gauges and histograms in one registry,
// written out in the Prometheus text exposition format 0.0.4. Not with
// prometheus-cpp 1.0 (Debian's prometheus-cpp-dev): it throws on a bad name
// where failures here are values, and it has no process figures (descriptors,
// memory, start time), which would stay ours.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os/clock.h"

namespace metrics {

// Label names and values of one series, in the order they are written.
using Labels = std::vector<std::pair<std::string, std::string>>;

// A count that only grows. Add is one relaxed atomic addition: cheap enough
// for every request. Thread-safe.
class Counter {
 public:
  void Add(std::uint64_t n = 1) {
    value.fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t Value() const { return value.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value{0};
};

// A value that goes up and down. Thread-safe.
class Gauge {
 public:
  void Set(std::int64_t v) { value.store(v, std::memory_order_relaxed); }
  void Add(std::int64_t n) { value.fetch_add(n, std::memory_order_relaxed); }
  std::int64_t Value() const { return value.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value{0};
};

// Observations counted into buckets by upper bound, with their sum. Observe
// costs a short scan of the bounds and two relaxed atomic additions.
// Thread-safe.
class Histogram {
 public:
  // REQUIRES: `upperBounds` ascending, finite; +Inf is implied.
  explicit Histogram(std::vector<double> upperBounds);

  void Observe(double value);
  // Observe in seconds.
  void ObserveDuration(os::Duration d);

  struct Snapshot {
    std::vector<double> bounds;             // as given, without +Inf
    std::vector<std::uint64_t> cumulative;  // per bound, then +Inf
    double sum = 0;
  };
  // The counts so far; cumulative.back() is the number of observations.
  Snapshot Read() const;

 private:
  const std::vector<double> bounds;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets;  // bounds.size() + 1
  std::atomic<double> sum{0};
};

// Bucket bounds for request and mail durations, in seconds: 1 ms to 60 s.
std::vector<double> DurationBuckets();

// Series grouped by metric name. Every Get* call with a name and labels seen
// before returns the same object, so callers may look up once and keep the
// reference; objects live as long as the registry. Thread-safe.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // REQUIRES: `name` is a valid metric name, every label name a valid label
  // name, and the name was not registered before with another type.
  Counter& GetCounter(std::string_view name, std::string_view help,
                      const Labels& labels = {});
  Gauge& GetGauge(std::string_view name, std::string_view help,
                  const Labels& labels = {});
  Histogram& GetHistogram(std::string_view name, std::string_view help,
                          const Labels& labels, std::vector<double> bounds);
  // A series whose value is read by calling `read` at each Expose, as a
  // gauge or as a counter. `read` must be thread-safe and quick.
  void GaugeFunction(std::string_view name, std::string_view help,
                     const Labels& labels, std::function<double()> read);
  void CounterFunction(std::string_view name, std::string_view help,
                       const Labels& labels, std::function<double()> read);

  // Every series in the text exposition format 0.0.4: per name, in the order
  // of first registration, a "# HELP" and a "# TYPE" line, then its series in
  // the order registered; each line ends with "\n".
  std::string Expose() const;

 private:
  enum class kind { counter, gauge, histogram };
  struct series;
  struct family;

  series& find(std::string_view name, std::string_view help, kind k,
               const Labels& labels);

  mutable std::mutex mutex;  // guards families
  std::vector<std::unique_ptr<family>> families;
};

// The process-wide registry. Never destroyed.
Registry& Default();

// Registers the usual process figures on `registry`, read from /proc at each
// scrape: process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds, process_start_time_seconds and
// process_cpu_seconds_total. Call once.
void RegisterProcessFigures(Registry& registry);

// `value` as the format writes numbers: integers without a fraction, the
// shortest text that reads back as the same double otherwise, and "+Inf",
// "-Inf", "NaN".
std::string FormatValue(double value);

}  // namespace metrics
