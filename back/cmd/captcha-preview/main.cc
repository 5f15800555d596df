// An operator's tool: draws sample challenge pictures at a chosen size and
// digit count into a folder, through the same engine calls as the service,
// and lists each file with the digits it shows; with -audio, the spoken
// challenge beside each picture. With -audit N it draws N pictures and
// tells how often each attacker at hand reads them (see audit.h).
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "back/cmd/captcha-preview/audit.h"
#include "captchaengine/audio.h"
#include "captchaengine/captcha.h"
#include "captchaengine/image.h"
#include "captchaengine/random.h"
#include "platform/base/diag.h"
#include "platform/flags/flags.h"
#include "platform/os/error_text.h"
#include "platform/os/file.h"
#include "platform/speech/speech.h"

namespace {

// The flag's value as a whole number from `least` up, or a report and none.
std::optional<std::int64_t> wholeNumber(const char* flag,
                                        const std::string& text,
                                        std::int64_t least) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || at != end || text.empty()) {
    base::Report("ERROR: -%s needs a whole number, not %q\n", flag, text);
    return std::nullopt;
  }
  if (value < least) {
    base::Report("ERROR: -%s must be at least %d, not %d\n", flag, least,
                 value);
    return std::nullopt;
  }
  return value;
}

struct settings {
  std::int64_t count;
  std::int64_t width;
  std::int64_t height;
  std::int64_t length;
  std::string folder;
  const captchaengine::DigitVoice* voice;  // null: no sound
  bool noise;
};

// <folder>/<id>.wav: the challenge spoken, with or without its background.
bool writeSound(const settings& s, const std::string& id) {
  const std::string path = os::JoinPath(s.folder, id + ".wav");
  auto file = os::RealFiles().Create(path);
  if (!file) {
    base::Report("ERROR: %s\n", file.error().message);
    return false;
  }
  const auto digits = captchaengine::globalStore->Get(id, false);
  const auto seed =
      captchaengine::deriveSeed(captchaengine::audioSeedPurpose, id, digits);
  const auto bytes =
      captchaengine::AssembleAudio(*s.voice, seed, digits, s.noise);
  if (auto r = (*file)->Write(bytes); !r) {
    base::Report("ERROR: cannot write %q: %s\n", path, r.error().message);
    return false;
  }
  return true;
}

// One picture: a new challenge in the engine's store, drawn into
// <folder>/<id>.png; its path and digits, or nothing after a report.
std::optional<std::pair<std::string, std::string>> drawSample(
    const settings& s) {
  const std::string id = captchaengine::NewLen(s.length);
  const std::string path = os::JoinPath(s.folder, id + ".png");
  auto file = os::RealFiles().Create(path);
  if (!file) {
    base::Report("ERROR: %s\n", file.error().message);
    return std::nullopt;
  }
  if (auto r = captchaengine::WriteImage(**file, id, s.width, s.height); !r) {
    base::Report("ERROR: cannot write %q: %s\n", path, r.error().message);
    return std::nullopt;
  }
  if (s.voice != nullptr && !writeSound(s, id)) return std::nullopt;
  std::string digits;
  for (const std::uint8_t d : captchaengine::globalStore->Get(id, false)) {
    digits += static_cast<char>('0' + d);
  }
  return std::pair{path, digits};
}

// Prints the file's path and its digits.
bool writeSample(const settings& s) {
  const auto sample = drawSample(s);
  if (!sample) return false;
  std::printf("%s %s\n", sample->first.c_str(), sample->second.c_str());
  return true;
}

// What the silence-split attack hears in the sound of challenge `id`.
std::string heard(const settings& s, const std::string& id) {
  const auto digits = captchaengine::globalStore->Get(id, false);
  const auto seed =
      captchaengine::deriveSeed(captchaengine::audioSeedPurpose, id, digits);
  const auto bytes =
      captchaengine::AssembleAudio(*s.voice, seed, digits, s.noise);
  return audit::HearDigits(*s.voice, bytes, digits.size());
}

// Draws `pictures` samples and gives them to every attacker, and with a
// voice their sounds to the silence-split attack ("sound"); prints one line
// per attacker: "<name>: <k> of <n> read, <rate> % (95 % interval
// <low>-<high> %)". Exit status 3 when a rate is above `maxRate`, 1 when a
// picture cannot be written.
int runAudit(const settings& s, std::int64_t pictures,
             std::vector<audit::Attacker> attackers, double maxRate) {
  const std::size_t commands = attackers.size();
  if (s.voice != nullptr) attackers.push_back({"sound", ""});
  if (attackers.empty()) {
    base::Report(
        "ERROR: no attacker: tesseract is not installed, no -solver-cmd "
        "was given and no -audio voice\n");
    return 2;
  }
  std::vector<std::int64_t> solved(attackers.size());
  for (std::int64_t i = 0; i < pictures; ++i) {
    const auto sample = drawSample(s);
    if (!sample) return 1;
    for (std::size_t a = 0; a < commands; ++a) {
      solved[a] +=
          audit::Solve(attackers[a].Command, sample->first) == sample->second;
    }
    if (s.voice != nullptr) {
      const std::string id = std::filesystem::path(sample->first).stem();
      solved.back() += heard(s, id) == sample->second;
    }
  }
  int status = 0;
  for (std::size_t a = 0; a < attackers.size(); ++a) {
    const double rate =
        static_cast<double>(solved[a]) / static_cast<double>(pictures);
    const audit::Interval i = audit::Wilson95(solved[a], pictures);
    std::printf(
        "%s: %lld of %lld read, %.1f %% (95 %% interval %.1f-%.1f %%)\n",
        attackers[a].Name.c_str(), static_cast<long long>(solved[a]),
        static_cast<long long>(pictures), 100 * rate, 100 * i.Low,
        100 * i.High);
    if (rate > maxRate) status = 3;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  flags::FlagSet flagSet(argc > 0 ? argv[0] : "captcha-preview");
  const std::string& count =
      flagSet.String("n", "10", "Number of pictures to write");
  const std::string& width =
      flagSet.String("width", "240", "Picture width in pixels, at least 16");
  const std::string& height =
      flagSet.String("height", "80", "Picture height in pixels, at least 16");
  const std::string& length =
      flagSet.String("length", "6", "Digits per picture");
  const std::string& folder =
      flagSet.String("out", "preview", "Folder to write the pictures to");
  const std::string& audio = flagSet.String(
      "audio", "",
      "Also speak each challenge in this espeak-ng voice (en, de, ...)");
  const std::string& noise = flagSet.String(
      "noise", "true",
      "With -audio: the background of noise and babble (true or false)");
  const std::string& auditCount = flagSet.String(
      "audit", "0",
      "Draw this many pictures and tell how often each attacker reads them");
  const std::string& solverCmd = flagSet.String(
      "solver-cmd", "",
      "With -audit: a command that prints the digits of the picture whose "
      "path it gets last");
  const std::string& maxSolveRate = flagSet.String(
      "max-solve-rate", "1",
      "With -audit: exit with status 3 when an attacker reads more than this "
      "share (0 to 1)");
  const auto args = argc > 0 ? std::span<const char* const>(argv + 1, argc - 1)
                             : std::span<const char* const>();
  if (const auto outcome = flagSet.Parse(args);
      outcome != flags::Outcome::Parsed) {
    return flags::ExitStatus(outcome);
  }

  const auto n = wholeNumber("n", count, 1);
  const auto w = wholeNumber("width", width, captchaengine::MinImageSide);
  const auto h = wholeNumber("height", height, captchaengine::MinImageSide);
  const auto l = wholeNumber("length", length, 1);
  const auto auditN = wholeNumber("audit", auditCount, 0);
  if (!n || !w || !h || !l || !auditN) return 2;
  char* rateEnd = nullptr;
  const double maxRate = std::strtod(maxSolveRate.c_str(), &rateEnd);
  if (maxSolveRate.empty() || *rateEnd != '\0' || !(maxRate >= 0) ||
      maxRate > 1) {
    base::Report("ERROR: -max-solve-rate needs a number from 0 to 1, not %q\n",
                 maxSolveRate);
    return 2;
  }
  if (noise != "true" && noise != "false") {
    base::Report("ERROR: -noise needs true or false, not %q\n", noise);
    return 2;
  }
  if (!audio.empty() && !speech::VoiceExists(audio)) {
    base::Report("ERROR: -audio needs an installed espeak-ng voice, not %q\n",
                 audio);
    return 2;
  }

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    base::Report("ERROR: cannot create folder %q: %s\n", folder,
                 os::ErrorText(ec.value()));
    return 1;
  }
  std::optional<captchaengine::DigitVoice> voice;
  if (!audio.empty()) {
    auto recorded = captchaengine::RecordDigits(audio);
    if (!recorded) {
      base::Report("ERROR: %s\n", recorded.error().message);
      return 1;
    }
    voice = std::move(*recorded);
  }
  const settings s{
      *n, *w, *h, *l, folder, voice ? &*voice : nullptr, noise == "true"};
  if (*auditN > 0) {
    return runAudit(s, *auditN, audit::Attackers(solverCmd), maxRate);
  }
  for (std::int64_t i = 0; i < s.count; ++i) {
    if (!writeSample(s)) return 1;
  }
  return 0;
}
