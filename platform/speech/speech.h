// Speech synthesis: a text spoken by Debian's espeak-ng, in-process, as
// 16-bit mono samples. Used once at start-up to record the ten digits.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace speech {

// What one synthesis gives: signed 16-bit samples at SampleRate per second.
struct Recording {
  int SampleRate = 0;
  std::vector<std::int16_t> Samples;
};

// `text` (UTF-8) spoken in the espeak-ng voice `voice` ("en", "de",
// "en-us"...). Fails with "speech: unknown voice %q" when the voice does not
// exist, or with the library's failure otherwise. NOT thread-safe: the
// library keeps one global state; call from one thread at a time (start-up).
base::Result<Recording> Say(std::string_view voice, std::string_view text);

// Whether `voice` names a voice the library can load. Same thread rule.
bool VoiceExists(std::string_view voice);

}  // namespace speech
