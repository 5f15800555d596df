#include "platform/speech/speech.h"

#include <string>

#include <espeak-ng/speak_lib.h>

#include "platform/base/quote.h"

// espeak-ng 1.51 (Debian 12) makes an audio output device when it starts,
// even for synthesis into a callback, which never plays; the sound server's
// client it opens then writes lines to standard error ("Failed to create
// secure directory") and leaves folders in the home and temporary folders.
// Defined in the program, this takes the place of the audio library's
// function, so no device is ever made. Later espeak-ng releases make none in
// this mode and never call it.
extern "C" void* create_audio_device_object(const char*, const char*,
                                            const char*) {
  return nullptr;
}

namespace speech {
namespace {

// The samples of the synthesis in progress; the library hands them to a
// callback without a user pointer of its own, so they go through this one
// global, which the thread rule of Say makes safe.
std::vector<std::int16_t>* collecting = nullptr;

int collect(short* samples, int count, espeak_EVENT*) {
  if (samples != nullptr && count > 0 && collecting != nullptr) {
    collecting->insert(collecting->end(), samples, samples + count);
  }
  return 0;  // go on
}

// The library's sample rate, or 0 when it cannot be started. Started once.
int startLibrary() {
  static const int rate = [] {
    const int r = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr,
                                    espeakINITIALIZE_DONT_EXIT);
    if (r > 0) espeak_SetSynthCallback(collect);
    return r > 0 ? r : 0;
  }();
  return rate;
}

}  // namespace

bool VoiceExists(std::string_view voice) {
  if (startLibrary() == 0) return false;
  const std::string name(voice);
  return !name.empty() && name.find('\0') == std::string::npos &&
         espeak_SetVoiceByName(name.c_str()) == EE_OK;
}

base::Result<Recording> Say(std::string_view voice, std::string_view text) {
  const int rate = startLibrary();
  if (rate == 0) return base::Fail("speech: cannot start espeak-ng");
  if (!VoiceExists(voice)) {
    return base::Fail("speech: unknown voice " + base::Quote(voice));
  }
  Recording out;
  out.SampleRate = rate;
  const std::string utf8(text);
  collecting = &out.Samples;
  const espeak_ERROR said =
      espeak_Synth(utf8.c_str(), utf8.size() + 1, 0, POS_CHARACTER, 0,
                   espeakCHARS_UTF8, nullptr, nullptr);
  const espeak_ERROR synced = espeak_Synchronize();
  collecting = nullptr;
  if (said != EE_OK || synced != EE_OK) {
    return base::Fail("speech: cannot synthesise " + base::Quote(text));
  }
  return out;
}

}  // namespace speech
