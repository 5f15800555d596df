// The operating system's cryptographic random source, behind an interface so
// that tests can script the bytes or make the source fail.
#pragma once

#include <cstdint>
#include <span>

#include "platform/base/result.h"

namespace os {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills all of `out`, or returns an Error whose message is the source's
  // own text (for example "getrandom: function not implemented").
  virtual base::Result<void> Fill(std::span<std::uint8_t> out) = 0;
};

// getrandom(2) through <sys/random.h>, continuing short reads and EINTR.
// Thread-safe; never destroyed.
RandomSource& SystemRandom();

}  // namespace os
