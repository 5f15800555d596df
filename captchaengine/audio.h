// The audio challenge: the same digits as the picture, spoken. The ten
// digits are recorded once at start-up; each challenge's sound is assembled
// from those clips with its own gaps, tempo and pitch changes and a
// background of noise and babble, every choice drawn from the challenge's
// seeded generator.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "captchaengine/digits.h"
#include "platform/base/result.h"

namespace os {
class Writer;
}

namespace captchaengine {

// Samples per second of every clip and of the sound written. Wide-band
// speech: at the telephone's 8 kHz the consonants that tell "five" from
// "nine" are cut, and speech recognisers trained on 16 kHz fail.
inline constexpr int AudioRate = 16000;

// The seed purpose of a challenge's sound, apart from the picture's.
inline constexpr std::uint8_t audioSeedPurpose = 2;

// The ten digits spoken, each a clip at AudioRate with its silence trimmed
// and its peak at the same level. Samples are in [-1, 1].
struct DigitVoice {
  std::array<std::vector<float>, 10> Clips;
};

// Records "0" to "9" in the espeak-ng voice `voice`. Fails with the
// synthesiser's error (an unknown voice among them) or "captcha: voice
// <voice> gives no sound for <digit>". NOT thread-safe: start-up only.
base::Result<DigitVoice> RecordDigits(std::string_view voice);

// Makes `v` the voice of WriteAudio. Call once at start-up, before other
// threads use the engine.
void SetAudioVoice(DigitVoice v);

// The sound of `digits` as a mono 8-bit PCM WAV file at AudioRate, drawn
// from the generator seeded with `seed`: the same arguments give the same
// bytes. `noise` false leaves out the background (for tests of what a
// recogniser hears in the voice alone). Thread-safe.
// REQUIRES: every digit is 0..9.
std::vector<std::uint8_t> AssembleAudio(
    const DigitVoice& v, const std::array<std::uint8_t, 16>& seed,
    const Digits& digits, bool noise = true);

// Looks the digits of `id` up in globalStore without consuming them and
// writes their sound, assembled with the voice of SetAudioVoice and the
// seed derived from the process key, to `w`. Errors: ErrNotFound when the
// store has no digits for `id` (nothing is written), "captcha: no audio
// voice" before SetAudioVoice, and otherwise the writer's error unchanged.
// Thread-safe.
base::Result<void> WriteAudio(os::Writer& w, std::string_view id);

// As above, spoken in `v` instead of the voice of SetAudioVoice. `v` is only
// read. Thread-safe.
base::Result<void> WriteAudio(os::Writer& w, std::string_view id,
                              const DigitVoice& v);

}  // namespace captchaengine
