// The contact form as the page sends it, decoded.
#pragma once

#include <string>

namespace contact {

// The decoded form; every field is UTF-8 text.
struct request {
  std::string Name;
  std::string Email;
  std::string Phone;
  std::string Company;
  std::string Message;
  std::string CaptchaId;
  std::string CaptchaDigits;
};

}  // namespace contact
