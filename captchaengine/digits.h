// Challenge digits: one byte per digit holding its value 0 to 9 (not the
// character). An empty sequence means that no challenge was found.
#pragma once

#include <cstdint>
#include <vector>

namespace captchaengine {

using Digits = std::vector<std::uint8_t>;

}  // namespace captchaengine
