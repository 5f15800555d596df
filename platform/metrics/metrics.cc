/*
 * Keeps metric series grouped by name and writes them out as Prometheus text. Lookups and
 * registrations go through Registry::find, which creates a family or series on first use; the
 * caller then fills in a counter, gauge, histogram or callback. Updates through a returned
 * reference are atomic and bypass the registry's mutex, which guards lookup, registration and
 * Expose. Expose reads the values at that moment and runs the callbacks with the mutex held.
 * RegisterProcessFigures adds callbacks that query the system at each Expose, except for the start
 * time, which is computed once.
 */
#include "platform/metrics/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <variant>

#include "platform/base/ascii.h"

namespace metrics {

// One labelled value of a family. A new series holds the variant's first alternative, a null
// Counter pointer, which the Get* methods take as the sign that nothing has been created yet.
struct Registry::series {
  Labels labels;
  std::variant<std::unique_ptr<Counter>, std::unique_ptr<Gauge>,
               std::unique_ptr<Histogram>, std::function<double()>>
      value;
};

// Members are held by pointer, so a series stays at its address when the vector grows.
struct Registry::family {
  std::string name;
  std::string help;
  kind type;
  std::vector<std::unique_ptr<series>> members;
};

namespace {

// Called only from asserts, hence maybe_unused for builds with NDEBUG. A digit is accepted
// anywhere but in first place: "a1" passes, "1a" does not.
[[maybe_unused]] bool validName(std::string_view name, bool colonAllowed) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter =
        base::IsLetter(c) || c == '_' || (colonAllowed && c == ':');
    if (!letter && !(i > 0 && base::IsDigit(c))) return false;
  }
  return true;
}

// HELP texts escape backslash and line feed; label values the quote too.
std::string escaped(std::string_view text, bool quote) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// `{a="x",b="y"}`, with `extra` (a histogram's le) last; "" without labels.
std::string labelText(
    const Labels& labels,
    const std::pair<std::string, std::string>* extra = nullptr) {
  if (labels.empty() && extra == nullptr) return "";
  std::string out = "{";
  auto add = [&](const std::pair<std::string, std::string>& l) {
    // More than the opening brace means that a label is already there and a comma has to separate
    // the next one.
    if (out.size() > 1) out += ',';
    out += l.first + "=\"" + escaped(l.second, true) + "\"";
  };
  for (const auto& l : labels) add(l);
  if (extra != nullptr) add(*extra);
  return out + "}";
}

// The order of the names must match the enumerators of Registry::kind, whose value is the index.
const char* typeName(int k) {
  static const char* const names[] = {"counter", "gauge", "histogram"};
  return names[k];
}

}  // namespace

// The bucket count may use bounds.size() because bounds is declared, and so initialized, before
// buckets. The additional bucket takes values above the last bound.
Histogram::Histogram(std::vector<double> upperBounds)
    : bounds(std::move(upperBounds)),
      buckets(new std::atomic<std::uint64_t>[bounds.size() + 1]) {
  assert(std::is_sorted(bounds.begin(), bounds.end()));
  for (std::size_t i = 0; i <= bounds.size(); ++i) buckets[i] = 0;
}

void Histogram::Observe(double value) {
  // The first bound not below the value, so bounds are inclusive. With bounds 1 and 5, the value 1
  // goes to bucket 0, 1.5 to bucket 1, and 9 to bucket 2, the one for +Inf.
  const auto at = static_cast<std::size_t>(
      std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin());
  buckets[at].fetch_add(1, std::memory_order_relaxed);
  sum.fetch_add(value, std::memory_order_relaxed);
}

void Histogram::ObserveDuration(os::Duration d) {
  Observe(std::chrono::duration<double>(d).count());
}

// Buckets are stored separately and added up only here: counts 2, 0, 3 become 2, 2, 5.
// Observations made meanwhile may show in the counts and not in the sum, or the other way round.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds = bounds;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    total += buckets[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(total);
  }
  s.sum = sum.load(std::memory_order_relaxed);
  return s;
}

std::vector<double> DurationBuckets() {
  return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
          0.5,   1,      2.5,   5,    10,    30,   60};
}

Registry::Registry() = default;
Registry::~Registry() = default;

// The caller must hold the mutex. Labels are compared in order, so the same pairs in another order
// make a separate series. The help text of the first registration is kept; later ones are ignored.
Registry::series& Registry::find(std::string_view name, std::string_view help,
                                 kind k, const Labels& labels) {
  assert(validName(name, true));
  for ([[maybe_unused]] const auto& l : labels) {
    // "le" is reserved because Expose appends it to the labels of histogram buckets.
    assert(validName(l.first, false) && l.first != "le");
  }
  auto fam = std::find_if(families.begin(), families.end(),
                          [&](const auto& f) { return f->name == name; });
  if (fam == families.end()) {
    families.push_back(std::make_unique<family>(
        family{std::string(name), std::string(help), k, {}}));
    fam = std::prev(families.end());
  }
  assert((*fam)->type == k);
  auto& members = (*fam)->members;
  auto s = std::find_if(members.begin(), members.end(),
                        [&](const auto& m) { return m->labels == labels; });
  if (s != members.end()) return **s;
  members.push_back(std::make_unique<series>(series{labels, {}}));
  return *members.back();
}

Counter& Registry::GetCounter(std::string_view name, std::string_view help,
                              const Labels& labels) {
  std::lock_guard lock(mutex);
  series& s = find(name, help, kind::counter, labels);
  // Index 0 alone does not mean a new series here, since Counter is that alternative; the null
  // check keeps an existing counter from being replaced.
  if (s.value.index() == 0 && !std::get<0>(s.value)) {
    s.value = std::make_unique<Counter>();
  }
  assert(s.value.index() == 0);
  return *std::get<0>(s.value);
}

Gauge& Registry::GetGauge(std::string_view name, std::string_view help,
                          const Labels& labels) {
  std::lock_guard lock(mutex);
  series& s = find(name, help, kind::gauge, labels);
  // In a gauge family index 0 can only be the null pointer of a new series, so no further check is
  // needed.
  if (s.value.index() == 0) s.value = std::make_unique<Gauge>();
  assert(s.value.index() == 1);
  return *std::get<1>(s.value);
}

Histogram& Registry::GetHistogram(std::string_view name, std::string_view help,
                                  const Labels& labels,
                                  std::vector<double> bounds) {
  std::lock_guard lock(mutex);
  series& s = find(name, help, kind::histogram, labels);
  // The bounds count only when the series is created; a later call with other bounds gets the
  // existing histogram unchanged.
  if (s.value.index() == 0) {
    s.value = std::make_unique<Histogram>(std::move(bounds));
  }
  assert(s.value.index() == 2);
  return *std::get<2>(s.value);
}

void Registry::GaugeFunction(std::string_view name, std::string_view help,
                             const Labels& labels,
                             std::function<double()> read) {
  std::lock_guard lock(mutex);
  // Assigning replaces what the series held, so a second registration with the same name and
  // labels swaps the callback. The series must not be one that GetGauge has handed out, as that
  // Gauge would be destroyed.
  find(name, help, kind::gauge, labels).value = std::move(read);
}

void Registry::CounterFunction(std::string_view name, std::string_view help,
                               const Labels& labels,
                               std::function<double()> read) {
  std::lock_guard lock(mutex);
  find(name, help, kind::counter, labels).value = std::move(read);
}

std::string Registry::Expose() const {
  // Held during the callbacks too: one that called back into this registry would deadlock.
  std::lock_guard lock(mutex);
  std::string out;
  for (const auto& f : families) {
    out += "# HELP " + f->name + " " + escaped(f->help, false) + "\n";
    out +=
        "# TYPE " + f->name + " " + typeName(static_cast<int>(f->type)) + "\n";
    for (const auto& s : f->members) {
      const std::string labels = labelText(s->labels);
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::function<double()>>) {
              out += f->name + labels + " " + FormatValue(v()) + "\n";
            } else if constexpr (std::is_same_v<T,
                                                std::unique_ptr<Histogram>>) {
              const Histogram::Snapshot snap = v->Read();
              // cumulative has one entry more than bounds, and that last one gets the label +Inf.
              for (std::size_t i = 0; i < snap.cumulative.size(); ++i) {
                const std::pair<std::string, std::string> le{
                    "le", i < snap.bounds.size() ? FormatValue(snap.bounds[i])
                                                 : "+Inf"};
                out += f->name + "_bucket" + labelText(s->labels, &le) + " " +
                       std::to_string(snap.cumulative[i]) + "\n";
              }
              out += f->name + "_sum" + labels + " " + FormatValue(snap.sum) +
                     "\n";
              // Taken from the same snapshot, so the count equals the +Inf bucket even while other
              // threads observe.
              out += f->name + "_count" + labels + " " +
                     std::to_string(snap.cumulative.back()) + "\n";
            } else {
              out += f->name + labels + " " + std::to_string(v->Value()) + "\n";
            }
          },
          s->value);
    }
  }
  return out;
}

Registry& Default() {
  // Allocated and never deleted, so that code running during process exit can still use the
  // references it holds.
  static auto* registry = new Registry;
  return *registry;
}

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  // Without a precision to_chars gives the shortest text that reads back the same, such as "0.25"
  // or "5", which fits the buffer with room to spare.
  const auto done = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, done.ptr);
}

namespace {

// The fields of /proc/self/stat after the command's closing parenthesis,
// numbered as in proc(5) (the state is field 3).
std::vector<std::string> statFields() {
  std::ifstream in("/proc/self/stat");
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::string> fields(3);  // 1 and 2 stand before the rest
  // The command may itself contain spaces and parentheses, so the last one is searched for. From
  // "7 (a b) c) S 1" the state S lands at index 3 and 1 at index 4.
  const std::size_t close = text.rfind(')');
  // An unreadable file gives empty text and ends here too; statField then returns 0 for the fields
  // asked for.
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

double statField(std::size_t n) {
  const std::vector<std::string> f = statFields();
  return n < f.size() ? std::strtod(f[n].c_str(), nullptr) : 0;
}

double bootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) == 0)
      return std::strtod(line.c_str() + 6, nullptr);
  }
  return 0;
}

double openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  double n = 0;
  while (const dirent* e = ::readdir(dir)) {
    // Skips the entries "." and "..".
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the descriptor of the listing itself
}

}  // namespace

void RegisterProcessFigures(Registry& r) {
  // Clock ticks per second, the unit of the times in /proc/self/stat. At 100 ticks, a start field
  // of 4200 means 42 seconds after boot, to which the boot time is added.
  const auto ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // Fixed for the process's life: read once.
  const double start = bootTime() + statField(22) / ticks;
  // Field 24 counts pages and is multiplied by the page size; field 23, used for the virtual size,
  // is already in bytes.
  r.GaugeFunction("process_resident_memory_bytes",
                  "Resident memory size in bytes.", {},
                  [page] { return statField(24) * page; });
  r.GaugeFunction("process_virtual_memory_bytes",
                  "Virtual memory size in bytes.", {},
                  [] { return statField(23); });
  r.GaugeFunction("process_open_fds", "Number of open file descriptors.", {},
                  openDescriptors);
  r.GaugeFunction("process_max_fds", "Maximum number of open file descriptors.",
                  {}, [] {
                    // Read at each call because the soft limit can change while the process runs;
                    // zeroed first, so a failed call reports 0.
                    rlimit limit{};
                    ::getrlimit(RLIMIT_NOFILE, &limit);
                    return static_cast<double>(limit.rlim_cur);
                  });
  r.GaugeFunction("process_start_time_seconds",
                  "Start time of the process since unix epoch in seconds.", {},
                  [start] { return start; });
  // User and system ticks are fields 14 and 15: 250 and 150 at 100 ticks per second make 4
  // seconds.
  r.CounterFunction(
      "process_cpu_seconds_total",
      "Total user and system CPU time spent in seconds.", {},
      [ticks] { return (statField(14) + statField(15)) / ticks; });
}

}  // namespace metrics
