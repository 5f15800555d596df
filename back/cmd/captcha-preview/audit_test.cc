#include "back/cmd/captcha-preview/audit.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace audit {
namespace {

TEST(AuditTest, WilsonIntervals) {
  // Computed apart, in Python with statistics.NormalDist.
  struct Case {
    std::int64_t solved, tried;
    double low, high;
  };
  const Case cases[] = {
      {0, 10, 0.0, 0.2775},    {10, 10, 0.7225, 1.0},
      {5, 10, 0.2366, 0.7634}, {80, 100, 0.7112, 0.8666},
      {0, 400, 0.0, 0.009512}, {6, 400, 0.006892, 0.03233},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.solved) + " of " + std::to_string(c.tried));
    const Interval i = Wilson95(c.solved, c.tried);
    EXPECT_NEAR(i.Low, c.low, 5e-4);
    EXPECT_NEAR(i.High, c.high, 5e-4);
  }
}

TEST(AuditTest, SolverOutputIsItsDigitsWithinTheBound) {
  struct Case {
    const char* name;
    std::string command;
    std::string picture;
    std::string digits;
  };
  const Case cases[] = {
      {"the path as the last word", "echo 12; echo", "/tmp/x 3.png", "123"},
      {"a quote in the path", "echo", "a'9.png", "9"},
      {"letters and blanks dropped", "printf 'read: 1 2 3\\n'; true", "p",
       "123"},
      {"no digits", "true", "p", ""},
      {"a command that fails", "/nonexistent/solver", "p", ""},
      {"output beyond 256 bytes is not read", "yes 7 | head -c 600; true", "p",
       std::string(128, '7')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Solve(c.command, c.picture), c.digits);
  }
}

TEST(AuditTest, TheOperatorsSolverComesLast) {
  const auto attackers = Attackers("my-solver --fast");
  ASSERT_FALSE(attackers.empty());
  EXPECT_EQ(attackers.back().Name, "solver-cmd");
  EXPECT_EQ(attackers.back().Command, "my-solver --fast");
  EXPECT_EQ(Attackers("").size(), attackers.size() - 1);
}

}  // namespace
}  // namespace audit

namespace audit {
namespace {

// Without the background, cutting at the silences and matching each piece
// reads most sounds; the voice is what the service records at start-up.
TEST(AuditTest, TheSilenceSplitAttackHearsTheVoiceAlone) {
  auto voice = captchaengine::RecordDigits("en");
  ASSERT_TRUE(voice.has_value()) << voice.error().message;
  int heard = 0;
  constexpr int sounds = 30;
  for (int n = 0; n < sounds; ++n) {
    std::array<std::uint8_t, 16> seed{};
    seed[0] = static_cast<std::uint8_t>(n);
    const captchaengine::Digits digits = {
        static_cast<std::uint8_t>(n % 10),       3, 7,
        static_cast<std::uint8_t>((n * 7) % 10), 0, 9};
    const auto wav = captchaengine::AssembleAudio(*voice, seed, digits, false);
    std::string want;
    for (const auto d : digits) want += static_cast<char>('0' + d);
    heard += HearDigits(*voice, wav, digits.size()) == want;
  }
  EXPECT_GE(heard, sounds / 2);
  EXPECT_EQ(HearDigits(*voice, std::vector<std::uint8_t>(44, 0), 6), "")
      << "a header alone";
}

}  // namespace
}  // namespace audit
