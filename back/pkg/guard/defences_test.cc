/*
 * Checks the trap and proof-of-work verdicts on Defences objects built inside each test, leaving
 * the process-wide settings alone. The trap cases run through one table, while the work test takes
 * a single object from off to on. Ages are passed in as values, so nothing has to wait.
 */
#include "back/pkg/guard/defences.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace guard {
namespace {

using namespace std::chrono_literals;

TEST(DefencesTest, Traps) {
  const Defences off;
  Defences both;
  both.MinFillTime = 3s;
  both.HoneypotField = "website";
  Defences honeypotOnly;
  honeypotOnly.HoneypotField = "website";
  struct Case {
    const char* name;
    // A reference, so the objects declared above must outlive the table.
    const Defences& d;
    os::Duration age;
    std::string honeypot;
    std::optional<Refusal> want;
  };
  const Case cases[] = {
      {"off: at once", off, 0s, "", std::nullopt},
      {"off: a honeypot value is no field", off, 0s, "x", std::nullopt},
      {"early", both, 2999ms, "", Refusal::Early},
      {"at the minimum", both, 3s, "", std::nullopt},
      {"an age the store cannot tell", both, os::Duration::max(), "",
       std::nullopt},
      {"honeypot filled", both, 1h, "http://spam", Refusal::Honeypot},
      {"honeypot first when both", both, 0s, "x", Refusal::Honeypot},
      {"honeypot only: at once is fine", honeypotOnly, 0s, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckTraps(c.d, c.age, c.honeypot), c.want);
  }
}

TEST(DefencesTest, WorkOnlyWhenOn) {
  Defences d;
  // WorkKey is still empty here: WorkOf returns a default Work before it would use the key.
  EXPECT_EQ(WorkOf(d, "AbCdEfGhIjKlMnOpQrSt").Bits, 0);
  EXPECT_EQ(CheckWork(d, "AbCdEfGhIjKlMnOpQrSt", ""), std::nullopt);
  d.WorkBits = 8;
  d.WorkKey = "0123456789abcdef-shared-secret";
  const Work w = WorkOf(d, "AbCdEfGhIjKlMnOpQrSt");
  EXPECT_EQ(w.Bits, 8);
  EXPECT_EQ(CheckWork(d, "AbCdEfGhIjKlMnOpQrSt", Solve(w)), std::nullopt);
  EXPECT_EQ(CheckWork(d, "AbCdEfGhIjKlMnOpQrSt", ""), Refusal::Work);
  // The id differs only in its last letter. WorkOf derives the work from the id, so a solution
  // must not carry over to another challenge.
  EXPECT_EQ(CheckWork(d, "AbCdEfGhIjKlMnOpQrSu", Solve(w)), Refusal::Work)
      << "the solution of another challenge";
}

}  // namespace
}  // namespace guard
