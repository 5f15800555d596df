// Texts of the operating system's error numbers, in the lower-case form the
// system's messages use ("no such file or directory").
#pragma once

#include <string>

namespace os {

// strerror(err) with its first letter made lower case. Thread-safe.
std::string ErrorText(int err);

}  // namespace os
