/*
 * Fills buffers from the kernel's random source, looping until no byte is left, through one shared
 * object.
 */
#include "platform/os/random.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/os/error_text.h"

namespace os {
namespace {

class systemRandom final : public RandomSource {
 public:
  base::Result<void> Fill(std::span<std::uint8_t> out) override {
    while (!out.empty()) {
      // With flags 0 the call waits until the kernel's pool is first seeded.
      const ssize_t n = ::getrandom(out.data(), out.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail("getrandom: " + ErrorText(errno));
      }
      out = out.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }
};

}  // namespace

RandomSource& SystemRandom() {
  static auto* source = new systemRandom;
  return *source;
}

}  // namespace os
