// Diagnostics: every message the system writes goes through Report, as one
// formatted text handed to one sink (standard error unless a test replaces it).
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace base {

// One argument of a format: a text or an integer.
struct FormatArg {
  FormatArg(std::string_view s) : text(s), isText(true) {}
  FormatArg(const std::string& s) : text(s), isText(true) {}
  FormatArg(const char* s) : text(s), isText(true) {}
  template <std::integral I>
  FormatArg(I n) : number(static_cast<std::int64_t>(n)), isText(false) {}

  std::string_view text;
  std::int64_t number = 0;
  bool isText;
};

// Expands `format`: "%s" writes a text unchanged, "%d" an integer in decimal,
// "%q" a text through Quote(), "%%" a percent sign. Arguments are used in
// order. REQUIRES: the directives match the arguments in number and kind.
std::string Format(std::string_view format,
                   std::initializer_list<FormatArg> args);

// Writes `text` to the sink in one piece. Thread-safe.
void ReportText(std::string_view text);

// Writes Format(format, args...) to the sink in one piece. Thread-safe.
template <typename... Args>
void Report(std::string_view format, const Args&... args) {
  ReportText(Format(format, {FormatArg(args)...}));
}

// The destination of every report. The default writes to standard error with
// one write(2) per report (continued after a short write).
using Sink = std::function<void(std::string_view)>;

// Replaces the sink and returns the previous one; an empty Sink restores the
// default. For tests: call it before the threads that report start.
Sink SetSink(Sink sink);

}  // namespace base
