#include "platform/os/error_text.h"

#include <string.h>

#include <cctype>

namespace os {

std::string ErrorText(int err) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace os
