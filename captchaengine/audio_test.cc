/*
 * Checks the spoken challenge from recorded clips to the bytes written. The voice is recorded once
 * for the suite and shared by its tests, which assemble sounds from a fixed seed and look at clip
 * lengths, header fields and repeatability. The last test goes through the global store instead,
 * and its first check needs a process in which SetAudioVoice has not yet been called.
 */
#include "captchaengine/audio.h"

#include <span>
#include <string>

#include <gtest/gtest.h>

#include "captchaengine/captcha.h"
#include "captchaengine/random.h"
#include "platform/os/file.h"

namespace captchaengine {
namespace {

// The WAV header's fields that players rely on.
struct wavHeader {
  // Grouped by type, not by place in the file; parse fills the fields by position, so a change of
  // order here must be made there too.
  std::string riff, wave, fmt, data;
  std::uint32_t riffSize, fmtSize, rate, byteRate, dataSize;
  std::uint16_t format, channels, align, bits;
};

// Reads from the highest byte down, so the first byte ends up lowest: 80 3E 00 00 (hex) gives
// 0x3E80, which is 16000. b.at throws when the file is too short.
std::uint32_t le(const std::vector<std::uint8_t>& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i)
    v = v << 8 | b.at(at + static_cast<std::size_t>(i));
  return v;
}

wavHeader parse(const std::vector<std::uint8_t>& b) {
  auto text = [&](std::size_t at) {
    return std::string(b.begin() + static_cast<long>(at),
                       b.begin() + static_cast<long>(at) + 4);
  };
  return {text(0),
          text(8),
          text(12),
          text(36),
          le(b, 4, 4),
          le(b, 16, 4),
          le(b, 24, 4),
          le(b, 28, 4),
          le(b, 40, 4),
          static_cast<std::uint16_t>(le(b, 20, 2)),
          static_cast<std::uint16_t>(le(b, 22, 2)),
          static_cast<std::uint16_t>(le(b, 32, 2)),
          static_cast<std::uint16_t>(le(b, 34, 2))};
}

class AudioTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so the synthesiser is not run again for each test.
  static void SetUpTestSuite() {
    auto recorded = RecordDigits("en");
    ASSERT_TRUE(recorded) << recorded.error().message;
    voice = new DigitVoice(std::move(*recorded));
  }
  static DigitVoice* voice;
  const std::array<std::uint8_t, 16> seed{1, 2,  3,  4,  5,  6,  7,  8,
                                          9, 10, 11, 12, 13, 14, 15, 16};
};
DigitVoice* AudioTest::voice = nullptr;

TEST_F(AudioTest, EveryDigitHasAClipOfSpeechLength) {
  for (int d = 0; d < 10; ++d) {
    SCOPED_TRACE(d);
    const auto& clip = voice->Clips[static_cast<std::size_t>(d)];
    // Between 0.1 and 1 second: more than 1600 and fewer than 16000 samples.
    EXPECT_GT(clip.size(), static_cast<std::size_t>(AudioRate / 10));
    EXPECT_LT(clip.size(), static_cast<std::size_t>(AudioRate));
  }
}

TEST_F(AudioTest, WavIsMonoEightBitPcm) {
  const auto wav = AssembleAudio(*voice, seed, {1, 2, 3, 4, 5, 6});
  const wavHeader h = parse(wav);
  EXPECT_EQ(h.riff, "RIFF");
  EXPECT_EQ(h.wave, "WAVE");
  EXPECT_EQ(h.fmt, "fmt ");
  EXPECT_EQ(h.data, "data");
  EXPECT_EQ(h.fmtSize, 16u);
  EXPECT_EQ(h.format, 1);
  EXPECT_EQ(h.channels, 1);
  EXPECT_EQ(h.rate, static_cast<std::uint32_t>(AudioRate));
  EXPECT_EQ(h.bits, 8);
  EXPECT_EQ(h.align, 1);
  EXPECT_EQ(h.byteRate, static_cast<std::uint32_t>(AudioRate));
  EXPECT_EQ(h.dataSize, wav.size() - 44);
  // The RIFF size leaves out the 8 bytes of the tag and of the size field itself.
  EXPECT_EQ(h.riffSize, wav.size() - 8);
  // At one byte per sample this allows about 6.25 seconds of sound.
  EXPECT_LE(wav.size(), 100u * 1000u);  // six digits fit in 100 KB
}

TEST_F(AudioTest, LengthGrowsWithTheDigitCount) {
  std::size_t last = 0;
  for (std::size_t n = 1; n <= 10; ++n) {
    SCOPED_TRACE(n);
    // With the same seed the earlier digits get the same tempo and gaps each time, so one more
    // digit can only add its clip and its gap.
    const auto size = AssembleAudio(*voice, seed, Digits(n, 8)).size();
    EXPECT_GT(size, last);
    last = size;
  }
}

TEST_F(AudioTest, SameSeedSameBytesOtherSeedOtherBytes) {
  const Digits digits{9, 0, 4, 7};
  auto other = seed;
  other[0] ^= 1;
  EXPECT_EQ(AssembleAudio(*voice, seed, digits),
            AssembleAudio(*voice, seed, digits));
  EXPECT_NE(AssembleAudio(*voice, seed, digits),
            AssembleAudio(*voice, other, digits));
  // The background changes the samples but not the voice's timing.
  EXPECT_NE(AssembleAudio(*voice, seed, digits, false),
            AssembleAudio(*voice, seed, digits, true));
  // The track's length is fixed before the first draw for the background, so both calls give the
  // same size.
  EXPECT_EQ(AssembleAudio(*voice, seed, digits, false).size(),
            AssembleAudio(*voice, seed, digits, true).size());
}

// Accepts everything and keeps it, so a test can compare the bytes or see that nothing was
// written.
class memoryWriter : public os::Writer {
 public:
  base::Result<std::int64_t> Write(
      std::span<const std::uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return static_cast<std::int64_t>(data.size());
  }
  std::vector<std::uint8_t> bytes;
};

TEST_F(AudioTest, WriteAudioSpeaksTheStoredDigitsWithoutConsumingThem) {
  memoryWriter none;
  // The voice is checked before the store, so even an unknown id gives this error. It must come
  // before SetAudioVoice, whose voice stays set for the whole process.
  EXPECT_EQ(WriteAudio(none, "nosuchidnosuchid0000").error().message,
            "captcha: no audio voice");
  SetAudioVoice(*voice);
  const std::string id = NewLen(5);
  const Digits digits = globalStore->Get(id, false);
  memoryWriter w;
  ASSERT_TRUE(WriteAudio(w, id));
  // The seed depends on the purpose, the id and the digits, so deriving it again here gives the
  // very bytes WriteAudio sent.
  EXPECT_EQ(
      w.bytes,
      AssembleAudio(*voice, deriveSeed(audioSeedPurpose, id, digits), digits));
  EXPECT_EQ(globalStore->Get(id, false), digits);  // still answerable

  memoryWriter missing;
  // The same id as above, but now a voice is set, so the call reaches the store and fails there.
  const auto r = WriteAudio(missing, "nosuchidnosuchid0000");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, base::Code::NotFound);
  EXPECT_TRUE(missing.bytes.empty());
}

}  // namespace
}  // namespace captchaengine
