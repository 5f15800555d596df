#include "platform/speech/speech.h"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

namespace speech {
namespace {

TEST(SpeechTest, SaysADigitAsAudibleSamples) {
  const auto said = Say("en", "7");
  ASSERT_TRUE(said) << said.error().message;
  EXPECT_GT(said->SampleRate, 0);
  // A spoken word lasts a tenth of a second or more and is not silence.
  EXPECT_GT(said->Samples.size(),
            static_cast<std::size_t>(said->SampleRate / 10));
  const auto loudest = std::max_element(
      said->Samples.begin(), said->Samples.end(),
      [](auto a, auto b) { return std::abs(a) < std::abs(b); });
  EXPECT_GT(std::abs(*loudest), 1000);
}

TEST(SpeechTest, UnknownVoiceIsAnErrorNamingIt) {
  EXPECT_FALSE(VoiceExists("no-such-voice"));
  EXPECT_FALSE(VoiceExists(""));
  EXPECT_TRUE(VoiceExists("en"));
  const auto said = Say("no-such-voice", "1");
  ASSERT_FALSE(said);
  EXPECT_EQ(said.error().message, "speech: unknown voice \"no-such-voice\"");
}

}  // namespace
}  // namespace speech
