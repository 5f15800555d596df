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

// The texts a boolean flag takes after "=": the usual spellings of true and
// false.
std::optional<bool> boolValue(std::string_view text) {
  for (const std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return true;
  }
  for (const std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

}  // namespace

FlagSet::FlagSet(std::string programName) : program(std::move(programName)) {}

std::string& FlagSet::String(std::string name, std::string defaultValue,
                             std::string usage) {
  assert(find(name) == nullptr);
  Flag& f = declared.emplace_back();
  f.name = std::move(name);
  f.value = defaultValue;
  f.defaultValue = std::move(defaultValue);
  f.usage = std::move(usage);
  return f.value;
}

bool& FlagSet::Bool(std::string name, std::string usage) {
  assert(find(name) == nullptr);
  Flag& f = declared.emplace_back();
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.boolean = true;
  return f.on;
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
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = base::Format("Usage of %s:\n", {program});
  for (const Flag* f : sorted) {
    // A short boolean entry ("  -t") leaves room for its usage on its line.
    const std::string entry =
        base::Format(f->boolean ? "  -%s" : "  -%s string", {f->name});
    out +=
        entry + (entry.size() <= 4 ? "\t" : "\n    \t") + indentUsage(f->usage);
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
    if (arg == "--") return Outcome::Parsed;
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      base::Report("bad flag syntax: %s\n", arg);
      return bad();
    }
    std::optional<std::string_view> value;
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    Flag* f = find(name);
    if (f == nullptr && isHelp(name)) {
      base::ReportText(Usage());
      return Outcome::Help;
    }
    if (f == nullptr) {
      base::Report("flag provided but not defined: -%s\n", name);
      return bad();
    }
    if (f->boolean) {
      const std::optional<bool> on = value ? boolValue(*value) : true;
      if (!on) {
        base::Report("invalid boolean value %q for -%s: parse error\n", *value,
                     name);
        return bad();
      }
      f->on = *on;
      continue;
    }
    if (!value) {
      // The next argument is the value even when it begins with a dash.
      if (i + 1 == args.size()) {
        base::Report("flag needs an argument: -%s\n", name);
        return bad();
      }
      value = args[++i];
    }
    f->value = std::string(*value);
  }
  return Outcome::Parsed;
}

int ExitStatus(Outcome outcome) {
  assert(outcome != Outcome::Parsed);
  return outcome == Outcome::Help ? 0 : 2;
}

}  // namespace flags
