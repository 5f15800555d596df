/*
 * Checks how command-line arguments become flag values, and the exact text printed when they do
 * not. The table tests build a fresh FlagSet for each case while a sink collects the diagnostics,
 * then compare the outcome, the final values and the whole output. Flags are registered before
 * Parse, and their values are read afterwards through the references that registration returned.
 * The usage tests skip parsing and compare the text of Usage() directly.
 */
#include "platform/flags/flags.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/diag.h"

namespace flags {
namespace {

// Must agree with the program name and the flag that parse() registers: the failing and help cases
// compare against it byte for byte.
const std::string usage =
    "Usage of ./server:\n"
    "  -c string\n"
    "    \tConfig file (default \"server.conf\")\n";

// Collects every report for the lifetime of the object.
class captured {
 public:
  // The sink keeps a pointer to this object, so the object must stay at its address until the
  // destructor has run. Members are initialized in declaration order, so `text` exists before a
  // report can arrive.
  captured()
      : previous(base::SetSink([this](std::string_view t) { text += t; })) {}
  // The old sink goes back before `text` is destroyed, because a destructor's body runs ahead of
  // its members' destruction. Nested captures therefore unwind in reverse order.
  ~captured() { base::SetSink(std::move(previous)); }
  std::string text;

 private:
  base::Sink previous;
};

// Holds copies, so a result stays valid after the FlagSet and the capture it came from are gone.
struct parsed {
  Outcome outcome;
  std::string value;
  std::string output;
};

// `config` is bound before Parse and read after it, so it shows what parsing stored, or the
// default if nothing was. The capture is declared first and so outlives the set.
parsed parse(const std::vector<const char*>& args) {
  captured out;
  FlagSet set("./server");
  std::string& config = set.String("c", "server.conf", "Config file");
  const Outcome outcome = set.Parse(args);
  return {outcome, config, out.text};
}

TEST(FlagSetTest, ParsesValuesAndStopsWhereFlagsEnd) {
  struct Case {
    const char* name;
    std::vector<const char*> args;
    std::string value;
  };
  // A double dash ends parsing only where a flag is expected: after "-c" it is that flag's value.
  // Where parsing stops early, a later "-c b" must leave the earlier value or the default in
  // place.
  const Case cases[] = {
      {"no arguments keep the default", {}, "server.conf"},
      {"value as next argument", {"-c", "a.conf"}, "a.conf"},
      {"value after equals sign", {"-c=a.conf"}, "a.conf"},
      {"two dashes", {"--c", "a.conf"}, "a.conf"},
      {"two dashes with equals sign", {"--c=a.conf"}, "a.conf"},
      {"only the first equals sign splits", {"-c=a=b"}, "a=b"},
      {"empty value after equals sign", {"-c="}, ""},
      {"next argument taken even with a dash", {"-c", "-x"}, "-x"},
      {"next argument taken even when double dash", {"-c", "--"}, "--"},
      {"last one wins", {"-c", "a", "--c=b", "-c", "c"}, "c"},
      {"stops at a non-flag", {"-c", "a", "file", "-c", "b"}, "a"},
      {"stops at a lone dash", {"-", "-c", "b"}, "server.conf"},
      {"stops at an empty argument", {"", "-c", "b"}, "server.conf"},
      {"double dash is consumed and stops", {"--", "-c", "b"}, "server.conf"},
      {"nothing after the stop is checked",
       {"x", "-bogus", "---"},
       "server.conf"},
      {"value with blanks and quotes kept",
       {"-c", " a \"b\".conf"},
       " a \"b\".conf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const parsed p = parse(c.args);
    EXPECT_EQ(p.outcome, Outcome::Parsed);
    EXPECT_EQ(p.value, c.value);
    // Success must be silent, so a stray warning fails the case as well.
    EXPECT_EQ(p.output, "");
  }
}

TEST(FlagSetTest, HelpAndErrorsWriteTheirLineAndTheUsage) {
  struct Case {
    const char* name;
    std::vector<const char*> args;
    Outcome outcome;
    std::string firstLine;  // written before the usage text
  };
  // Undefined and incomplete flags are reported with one dash however they were typed ("--verbose"
  // gives "-verbose"), while syntax errors repeat the argument unchanged ("---x").
  const Case cases[] = {
      {"-h", {"-h"}, Outcome::Help, ""},
      {"-help", {"-help"}, Outcome::Help, ""},
      {"--h", {"--h"}, Outcome::Help, ""},
      {"--help", {"--help"}, Outcome::Help, ""},
      {"help with a value", {"-help=yes"}, Outcome::Help, ""},
      {"help after a good flag", {"-c", "a", "-h"}, Outcome::Help, ""},
      {"unknown flag",
       {"-x"},
       Outcome::Bad,
       "flag provided but not defined: -x\n"},
      {"unknown flag with two dashes",
       {"--verbose"},
       Outcome::Bad,
       "flag provided but not defined: -verbose\n"},
      {"unknown flag is named without its value",
       {"-port=80"},
       Outcome::Bad,
       "flag provided but not defined: -port\n"},
      {"case matters",
       {"-C", "a"},
       Outcome::Bad,
       "flag provided but not defined: -C\n"},
      {"help as a prefix is unknown",
       {"-helpme"},
       Outcome::Bad,
       "flag provided but not defined: -helpme\n"},
      {"first bad flag ends parsing",
       {"-y", "-x"},
       Outcome::Bad,
       "flag provided but not defined: -y\n"},
      {"value missing at the end",
       {"-c"},
       Outcome::Bad,
       "flag needs an argument: -c\n"},
      {"value missing after two dashes",
       {"-c", "a", "--c"},
       Outcome::Bad,
       "flag needs an argument: -c\n"},
      {"triple dash", {"---x"}, Outcome::Bad, "bad flag syntax: ---x\n"},
      {"bare triple dash", {"---"}, Outcome::Bad, "bad flag syntax: ---\n"},
      {"dash and equals sign", {"-=x"}, Outcome::Bad, "bad flag syntax: -=x\n"},
      {"two dashes and equals sign",
       {"--=x"},
       Outcome::Bad,
       "bad flag syntax: --=x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const parsed p = parse(c.args);
    EXPECT_EQ(p.outcome, c.outcome);
    // The match is exact, so a second report would fail it: for "-y -x" only "-y" may be named.
    EXPECT_EQ(p.output, c.firstLine + usage);
  }
}

TEST(FlagSetTest, UsageNamesTheProgramAsInvokedAndQuotesTheDefault) {
  FlagSet set("/opt/my server");
  // Once the C++ escapes are resolved, the default is dir/"odd"\name.conf. Usage puts a backslash
  // before each quote and backslash in it, but prints the program name as it is, blank included.
  set.String("c", "dir/\"odd\"\\name.conf", "Config file");
  EXPECT_EQ(set.Usage(),
            "Usage of /opt/my server:\n"
            "  -c string\n"
            "    \tConfig file (default \"dir/\\\"odd\\\"\\\\name.conf\")\n");
}

TEST(FlagSetTest, UsageListsFlagsByNameAndOmitsAnEmptyDefault) {
  FlagSet set("prog");
  // Registered before "a" but expected after it, which tells sorting by name from registration
  // order. The line break in the help text must continue at the same indent.
  set.String("z", "", "Last\nsecond line");
  set.String("a", "x", "First");
  EXPECT_EQ(set.Usage(),
            "Usage of prog:\n"
            "  -a string\n"
            "    \tFirst (default \"x\")\n"
            "  -z string\n"
            "    \tLast\n"
            "    \tsecond line\n");
}

TEST(FlagSetTest, BoolFlagIsSetAloneOrByItsValueAndNeverTakesTheNext) {
  struct Case {
    const char* name;
    std::vector<const char*> args;
    Outcome outcome;
    // Compared for rejected input too: "-t=yes" must leave the flag false.
    bool check;
    std::string config;
    std::string output;  // before the usage text, when there is one
  };
  const std::string usageWithT =
      "Usage of ./server:\n"
      "  -c string\n"
      "    \tConfig file (default \"server.conf\")\n"
      "  -t\tCheck and exit\n";
  // In "-t false -c a" the flag is already set by "-t" alone, so "false" is a non-flag argument
  // that stops parsing. That is why the config keeps its default there.
  const Case cases[] = {
      {"absent", {}, Outcome::Parsed, false, "server.conf", ""},
      {"alone", {"-t"}, Outcome::Parsed, true, "server.conf", ""},
      {"two dashes", {"--t"}, Outcome::Parsed, true, "server.conf", ""},
      {"before another flag",
       {"-t", "-c", "a"},
       Outcome::Parsed,
       true,
       "a",
       ""},
      {"the next argument stays an argument",
       {"-t", "false", "-c", "a"},
       Outcome::Parsed,
       true,
       "server.conf",
       ""},
      {"=true", {"-t=true"}, Outcome::Parsed, true, "server.conf", ""},
      {"=1", {"-t=1"}, Outcome::Parsed, true, "server.conf", ""},
      {"=false clears",
       {"-t", "-t=false"},
       Outcome::Parsed,
       false,
       "server.conf",
       ""},
      {"=0", {"-t=0"}, Outcome::Parsed, false, "server.conf", ""},
      {"another value",
       {"-t=yes"},
       Outcome::Bad,
       false,
       "server.conf",
       "invalid boolean value \"yes\" for -t: parse error\n"},
      {"empty value",
       {"-t="},
       Outcome::Bad,
       false,
       "server.conf",
       "invalid boolean value \"\" for -t: parse error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    captured out;
    FlagSet set("./server");
    std::string& config = set.String("c", "server.conf", "Config file");
    bool& check = set.Bool("t", "Check and exit");
    EXPECT_EQ(set.Parse(c.args), c.outcome);
    EXPECT_EQ(check, c.check);
    EXPECT_EQ(config, c.config);
    // Help is not among these cases, so an outcome other than Parsed means an error line followed
    // by the usage.
    EXPECT_EQ(out.text,
              c.outcome == Outcome::Parsed ? "" : c.output + usageWithT);
  }
}

// A one-letter name leaves room for the help text after a tab on the same line; "quiet" does not,
// so its text moves to an indented line below.
TEST(FlagSetTest, UsageOfABoolFlagWithALongerNameTakesTheNextLine) {
  FlagSet set("prog");
  set.Bool("t", "Test");
  set.Bool("quiet", "Say less");
  EXPECT_EQ(set.Usage(),
            "Usage of prog:\n"
            "  -quiet\n"
            "    \tSay less\n"
            "  -t\tTest\n");
}

}  // namespace
}  // namespace flags
