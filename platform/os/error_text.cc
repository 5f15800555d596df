#include "platform/os/error_text.h"

#include <string.h>

#include "platform/base/ascii.h"

namespace os {

std::string ErrorText(int err) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not be buf.
  return base::LowerFirst(::strerror_r(err, buf, sizeof buf));
}

}  // namespace os
