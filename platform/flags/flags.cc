/*
 * Declares string flags, parses an argument list into them and writes usage and error text through
 * the diagnostics sink. String hands out a reference into the set's own storage, and Parse later
 * writes through the same storage, so callers read results from the references they hold. Parse
 * works left to right and stops at the first error, help request or non-flag; ExitStatus then
 * turns a Help or Bad outcome into the process status.
 */
#include "platform/flags/flags.h"

#include <algorithm>
#include <cassert>
#include <optional>
#include <utility>
#include <vector>

#include "platform/base/diag.h"

namespace flags {
namespace {

// Continuation lines of a usage text stay indented under the first.
std::string indentUsage(std::string_view usage) {
  std::string out;
  for (const char c : usage) {
    out += c;
    if (c == '\n') out += "    \t";
  }
  return out;
}

bool isHelp(std::string_view name) { return name == "h" || name == "help"; }

}  // namespace

FlagSet::FlagSet(std::string programName) : program(std::move(programName)) {}

std::string& FlagSet::String(std::string name, std::string defaultValue,
                             std::string usage) {
  assert(find(name) == nullptr);
  Flag& f = declared.emplace_back();
  f.name = std::move(name);
  // Copied before the next line moves defaultValue away; swapping the two would leave the value
  // unspecified.
  f.value = defaultValue;
  f.defaultValue = std::move(defaultValue);
  f.usage = std::move(usage);
  return f.value;
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (Flag& f : declared) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : declared) sorted.push_back(&f);
  // Sorts pointers, so the flags themselves stay where callers' references point.
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = base::Format("Usage of %s:\n", {program});
  for (const Flag* f : sorted) {
    out += base::Format("  -%s string\n    \t%s",
                        {f->name, indentUsage(f->usage)});
    // An empty default is the zero value and is not mentioned.
    if (!f->defaultValue.empty()) {
      out += base::Format(" (default %q)", {f->defaultValue});
    }
    out += '\n';
  }
  return out;
}

Outcome FlagSet::Parse(std::span<const char* const> args) {
  // Every error line is followed by the usage text.
  const auto bad = [this] {
    base::ReportText(Usage());
    return Outcome::Bad;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return Outcome::Parsed;
    const std::size_t dashes = arg[1] == '-' ? 2 : 1;
    // Must come before the syntax check, which would reject the empty name that "--" leaves.
    if (arg == "--") return Outcome::Parsed;
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      base::Report("bad flag syntax: %s\n", arg);
      return bad();
    }
    std::optional<std::string_view> value;
    // Only the first '=' splits: -a=b=c sets a to "b=c". With -a= the value is present but empty,
    // so the next argument is not taken.
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    Flag* f = find(name);
    // Looked up first, so a program may declare its own -h or -help.
    if (f == nullptr && isHelp(name)) {
      base::ReportText(Usage());
      return Outcome::Help;
    }
    if (f == nullptr) {
      base::Report("flag provided but not defined: -%s\n", name);
      return bad();
    }
    if (!value) {
      // The next argument is the value even when it begins with a dash.
      if (i + 1 == args.size()) {
        base::Report("flag needs an argument: -%s\n", name);
        return bad();
      }
      value = args[++i];
    }
    // A repeated flag keeps its last value, and flags set before an error stay set.
    f->value = std::string(*value);
  }
  return Outcome::Parsed;
}

int ExitStatus(Outcome outcome) {
  assert(outcome != Outcome::Parsed);
  return outcome == Outcome::Help ? 0 : 2;
}

}  // namespace flags
