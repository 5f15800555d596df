// Duration notation, as the configuration file writes a lifetime: "90s",
// "1h30m", "2.5s", read exactly into nanoseconds.
#pragma once

#include <chrono>
#include <string_view>

#include "platform/base/result.h"

namespace conf {

// Parses duration notation: an optional sign, then one or more pieces, each a
// decimal number with an optional fraction followed by one of the units ns,
// us (or µs, μs), ms, s, m, h; "0" with an optional sign needs no unit.
// Fractions are exact (truncated to whole nanoseconds). Fails, with a
// description that quotes `text`, on any other form and on a total outside
// the signed 64-bit range of nanoseconds.
base::Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace conf
