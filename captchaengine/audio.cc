#include "captchaengine/audio.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <span>
#include <utility>

#include "captchaengine/captcha.h"
#include "captchaengine/random.h"
#include "captchaengine/siprng.h"
#include "platform/os/file.h"
#include "platform/speech/speech.h"

namespace captchaengine {
namespace {

// `in` at `fromRate` resampled to AudioRate through a Hann-windowed sinc
// low-pass just under the new Nyquist frequency, so the synthesiser's highs
// do not fold back as hiss.
std::vector<float> resample(std::span<const std::int16_t> in, int fromRate) {
  const double ratio = static_cast<double>(fromRate) / AudioRate;
  const double cutoff = 0.45 / std::max(ratio, 1.0);  // cycles per input sample
  const int halfTaps = 32;
  const auto n =
      static_cast<std::size_t>(static_cast<double>(in.size()) / ratio);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double centre = static_cast<double>(i) * ratio;
    const auto first = static_cast<long>(std::floor(centre)) - halfTaps;
    double sum = 0;
    for (long k = first; k <= first + 2 * halfTaps; ++k) {
      if (k < 0 || k >= static_cast<long>(in.size())) continue;
      const double t = static_cast<double>(k) - centre;
      const double x = 2 * cutoff * t;
      const double sinc =
          x == 0 ? 1 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
      const double window =
          0.5 + 0.5 * std::cos(std::numbers::pi * t / (halfTaps + 1));
      sum += in[static_cast<std::size_t>(k)] * 2 * cutoff * sinc * window;
    }
    out[i] = static_cast<float>(sum / 32768.0);
  }
  return out;
}

// `clip` without its silent start and end, its peak scaled to 0.8.
std::vector<float> trimmedAndLevelled(std::vector<float> clip) {
  float peak = 0;
  for (const float s : clip) peak = std::max(peak, std::fabs(s));
  if (peak == 0) return {};
  const float threshold = peak * 0.02f;
  auto loud = [&](float s) { return std::fabs(s) > threshold; };
  const auto begin = std::find_if(clip.begin(), clip.end(), loud);
  const auto end = std::find_if(clip.rbegin(), clip.rend(), loud).base();
  std::vector<float> out(begin, end);
  for (float& s : out) s *= 0.8f / peak;
  return out;
}

// Adds `clip`, played `speed` times as fast (tempo and pitch together) and
// scaled by `gain`, into `track` from sample `at`; reversed when asked.
void mixIn(std::vector<float>& track, std::span<const float> clip,
           std::size_t at, double speed, double gain, bool reversed) {
  if (clip.size() < 2 || at >= track.size()) return;
  // Positions step in 32.32 fixed point: exact, and no double per sample.
  const auto step = static_cast<std::uint64_t>(speed * 4294967296.0);
  const std::uint64_t last = static_cast<std::uint64_t>(clip.size() - 1) << 32;
  const auto g = static_cast<float>(gain);
  const std::size_t room = track.size() - at;
  float* out = track.data() + at;
  std::size_t i = 0;
  for (std::uint64_t pos = 0; pos < last && i < room; pos += step, ++i) {
    const auto k = static_cast<std::size_t>(pos >> 32);
    const float frac =
        static_cast<float>(pos & 0xffffffffu) * (1.0f / 4294967296.0f);
    const std::size_t a = reversed ? clip.size() - 1 - k : k;
    const std::size_t b = reversed ? a - 1 : a + 1;
    out[i] += (clip[a] + (clip[b] - clip[a]) * frac) * g;
  }
}

std::size_t seconds(double s) {
  return static_cast<std::size_t>(s * AudioRate);
}

// Writes `v` little-endian into the `bytes` bytes at `at`.
void putLe(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v,
           int bytes) {
  for (int i = 0; i < bytes; ++i)
    out[at + static_cast<std::size_t>(i)] =
        static_cast<std::uint8_t>(v >> (8 * i));
}

// A canonical 44-byte RIFF/WAVE header and the samples as 8-bit unsigned
// PCM, which every browser plays: half the bytes of 16-bit samples, and
// still about 48 dB above the quantisation noise.
std::vector<std::uint8_t> wavFile(std::span<const float> track) {
  const auto dataBytes = static_cast<std::uint32_t>(track.size());
  std::vector<std::uint8_t> out(44 + dataBytes);
  std::memcpy(&out[0], "RIFF", 4);
  putLe(out, 4, 36 + dataBytes, 4);
  std::memcpy(&out[8], "WAVEfmt ", 8);
  putLe(out, 16, 16, 4);         // fmt chunk size
  putLe(out, 20, 1, 2);          // PCM
  putLe(out, 22, 1, 2);          // mono
  putLe(out, 24, AudioRate, 4);  // samples per second
  putLe(out, 28, AudioRate, 4);  // bytes per second
  putLe(out, 32, 1, 2);          // bytes per sample frame
  putLe(out, 34, 8, 2);          // bits per sample
  std::memcpy(&out[36], "data", 4);
  putLe(out, 40, dataBytes, 4);
  for (std::size_t i = 0; i < track.size(); ++i) {
    const float clamped = std::clamp(track[i], -1.0f, 1.0f);
    out[44 + i] =
        static_cast<std::uint8_t>(static_cast<int>(clamped * 127.0f + 128.5f));
  }
  return out;
}

// The voice of WriteAudio; set once at start-up, then only read.
std::unique_ptr<const DigitVoice>& processVoice() {
  static auto* v = new std::unique_ptr<const DigitVoice>();
  return *v;
}

}  // namespace

base::Result<DigitVoice> RecordDigits(std::string_view voice) {
  DigitVoice v;
  for (int d = 0; d < 10; ++d) {
    const std::string text(1, static_cast<char>('0' + d));
    auto said = speech::Say(voice, text);
    if (!said) return std::move(said).error();
    v.Clips[static_cast<std::size_t>(d)] =
        trimmedAndLevelled(resample(said->Samples, said->SampleRate));
    if (v.Clips[static_cast<std::size_t>(d)].empty()) {
      return base::Fail("captcha: voice " + std::string(voice) +
                        " gives no sound for " + text);
    }
  }
  return v;
}

void SetAudioVoice(DigitVoice v) {
  processVoice() = std::make_unique<const DigitVoice>(std::move(v));
}

std::vector<std::uint8_t> AssembleAudio(
    const DigitVoice& v, const std::array<std::uint8_t, 16>& seed,
    const Digits& digits, bool noise) {
  siprng rng;
  rng.Seed(seed);
  // The spoken digits: a lead-in, then each clip at its own tempo and level
  // followed by a gap of its own.
  struct Placed {
    std::size_t at;
    double speed, gain;
    std::uint8_t digit;
  };
  std::vector<Placed> placed;
  std::size_t at = seconds(rng.Float(0.25, 0.45));
  for (const std::uint8_t d : digits) {
    assert(d < 10);
    const double speed = rng.Float(0.95, 1.05);
    placed.push_back({at, speed, rng.Float(0.75, 1.0), d});
    at += static_cast<std::size_t>(static_cast<double>(v.Clips[d].size()) /
                                   speed);
    at += seconds(rng.Float(0.2, 0.4));
  }
  std::vector<float> track(at + seconds(0.2));
  for (const Placed& p : placed)
    mixIn(track, v.Clips[p.digit], p.at, p.speed, p.gain, false);
  if (!noise) return wavFile(track);

  // Babble: other digits, some backwards, quieter and at other speeds, over
  // the whole length; then a hiss of low-passed white noise.
  const std::size_t voices = 3 * digits.size() + 2;
  for (std::size_t i = 0; i < voices; ++i) {
    const auto d = static_cast<std::size_t>(rng.Intn(10));
    const auto start = static_cast<std::size_t>(
        rng.Intn(static_cast<std::int64_t>(track.size())));
    const double speed = rng.Float(0.75, 1.3), gain = rng.Float(0.12, 0.3);
    mixIn(track, v.Clips[d], start, speed, gain, rng.Intn(2) == 1);
  }
  // The hiss's samples come from a xorshift generator seeded by the
  // challenge's own: one SipHash per sample would cost a millisecond.
  const auto hiss = static_cast<float>(rng.Float(0.1, 0.2));
  std::uint64_t x = rng.Uint64() | 1;
  float low = 0;
  for (float& s : track) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const float white = static_cast<float>(static_cast<std::int32_t>(x >> 32)) *
                        (1.0f / 2147483648.0f);
    low += 0.35f * (white - low);
    s += low * hiss;
  }
  return wavFile(track);
}

base::Result<void> WriteAudio(os::Writer& w, std::string_view id) {
  const auto& voice = processVoice();
  if (!voice) return base::Fail("captcha: no audio voice");
  return WriteAudio(w, id, *voice);
}

base::Result<void> WriteAudio(os::Writer& w, std::string_view id,
                              const DigitVoice& v) {
  const Digits digits = globalStore->Get(id, false);
  if (digits.empty()) return ErrNotFound;
  const auto bytes =
      AssembleAudio(v, deriveSeed(audioSeedPurpose, id, digits), digits);
  auto written = w.Write(bytes);
  if (!written) return std::move(written).error();
  return {};
}

}  // namespace captchaengine
