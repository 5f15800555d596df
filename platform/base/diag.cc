/*
 * Expands a format and its arguments into one string and passes it to the installed sink, or to
 * standard error when none is set. One mutex covers both the call to the sink and its replacement,
 * so a sink runs with the lock held and must not report or call SetSink itself.
 */
#include "platform/base/diag.h"

#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <mutex>

#include "platform/base/quote.h"

namespace base {
namespace {

void writeToStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    // A signal before any byte was written is no failure; the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report to
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// guards sink, and keeps reports from interleaving
std::mutex& sinkMutex() {
  // Never destroyed, so reports made during process exit can still lock it.
  static auto* m = new std::mutex;
  return *m;
}

Sink& sink() {
  static auto* s = new Sink;
  return *s;
}

}  // namespace

std::string Format(std::string_view format,
                   std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 64);
  auto arg = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // A '%' at the very end has no directive letter and is written as it stands.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    assert(arg != args.end());
    // Where asserts are compiled out, this keeps a surplus directive from reading past the
    // arguments; the text ends there.
    if (arg == args.end()) break;
    switch (verb) {
      case 's':
        assert(arg->isText);
        out += arg->text;
        break;
      case 'q':
        assert(arg->isText);
        out += Quote(arg->text);
        break;
      case 'd':
        assert(!arg->isText);
        out += std::to_string(arg->number);
        break;
      default:
        assert(false && "unknown format directive");
    }
    ++arg;
  }
  assert(arg == args.end());
  return out;
}

void ReportText(std::string_view text) {
  std::lock_guard lock(sinkMutex());
  if (sink()) {
    sink()(text);
  } else {
    writeToStderr(text);
  }
}

Sink SetSink(Sink replacement) {
  std::lock_guard lock(sinkMutex());
  Sink previous = std::move(sink());
  sink() = std::move(replacement);
  return previous;
}

}  // namespace base
