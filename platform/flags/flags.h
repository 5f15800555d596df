// Command-line flags in the single-dash style: -name value, -name=value, two
// dashes alike, parsing stopping at the first non-flag, a lone dash or "--".
// Not getopt_long_only (glibc), the nearest fit: it keeps its state in
// process globals (optind, optarg) and writes messages other than these, which
// operators and scripts see.
#pragma once

#include <deque>
#include <span>
#include <string>
#include <string_view>

namespace flags {

enum class Outcome {
  Parsed,  // every flag was known and well formed
  Help,    // -h or -help was given; the usage text has been written
  Bad,     // the error line and the usage text have been written
};

// A set of string flags. Not thread-safe; used on the start-up thread.
class FlagSet {
 public:
  explicit FlagSet(std::string programName);

  // Declares the flag -`name` and returns where its value is kept: the
  // default until Parse sets it. The reference stays valid for the set's
  // lifetime. REQUIRES: called before Parse; `name` not declared before.
  std::string& String(std::string name, std::string defaultValue,
                      std::string usage);

  // Parses `args` (the arguments after the program's name). Writes, through
  // the diagnostics sink, the usage text on Help and the error line followed
  // by the usage text on Bad. Arguments after the flags are ignored.
  Outcome Parse(std::span<const char* const> args);

  // "Usage of <program>:\n" followed by one entry per flag.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string defaultValue;
    std::string usage;
    std::string value;
  };
  Flag* find(std::string_view name);

  std::string program;
  std::deque<Flag> declared;  // a deque keeps references to values stable
};

// The process exit status for an outcome other than Parsed: 0 for Help, 2
// for Bad. REQUIRES: outcome != Outcome::Parsed.
int ExitStatus(Outcome outcome);

}  // namespace flags
