// The self-audit of captcha-preview: how often the attackers at hand read
// the pictures the configured settings draw, with a 95 % interval each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "captchaengine/audio.h"

namespace audit {

// A score interval of a solve rate, both ends in 0-1.
struct Interval {
  double Low = 0;
  double High = 1;
};

// The 95 % Wilson score interval of `solved` right answers in `tried`
// attempts. REQUIRES: 0 <= solved <= tried, tried > 0.
Interval Wilson95(std::int64_t solved, std::int64_t tried);

// One attacker: a shell command that gets a picture's path as its last word
// and prints the digits it read.
struct Attacker {
  std::string Name;
  std::string Command;
};

// The attackers at hand: tesseract when `tesseract` is found on the PATH
// (one line of digits, `--psm 7` with a digit whitelist), then the
// operator's `solverCommand` when not empty.
std::vector<Attacker> Attackers(std::string_view solverCommand);

// The silence-split nearest-neighbour attack on a sound of `length` digits
// spoken in `voice` (a 44-byte WAV header, then 8-bit samples): the sound is
// cut where its 10 ms loudness falls below a tenth of its peak for 80 ms,
// and each piece is read as the digit whose clip has the nearest shape
// (loudness and zero crossings over the piece, 16 points each). Empty when
// the cut gives another count of pieces.
std::string HearDigits(const captchaengine::DigitVoice& voice,
                       std::span<const std::uint8_t> wav, std::size_t length);

// What `command` prints for `picture`: run by /bin/sh with the path appended
// as one quoted word, the first 256 bytes of its standard output with every
// byte but the digits dropped; its standard error is discarded. Empty when it
// cannot be run or prints no digit.
std::string Solve(std::string_view command, std::string_view picture);

}  // namespace audit
