// FatalError: misuse of the engine's generator or of its byte reduction, and a
// failing system random source. Caught in exactly two places: the HTTP
// server's per-connection boundary and the process-key initialisation.
#pragma once

#include <stdexcept>
#include <string>

namespace base {

class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message)
      : std::runtime_error(message) {}
};

}  // namespace base
