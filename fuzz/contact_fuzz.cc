// Contact form decoder: never a crash; every field of a decoded form is valid
// UTF-8, and a body that decodes still decodes with bytes after it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "back/pkg/contact/contact.h"
#include "fuzz/check.h"

namespace {

bool same(const contact::request& a, const contact::request& b) {
  return a.Name == b.Name && a.Email == b.Email && a.Phone == b.Phone &&
         a.Company == b.Company && a.Message == b.Message &&
         a.CaptchaId == b.CaptchaId && a.CaptchaDigits == b.CaptchaDigits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view body = fuzz::Text(data, size);
  auto form = contact::decodeRequest(body);
  if (!form) return 0;
  for (const std::string* field :
       {&form->Name, &form->Email, &form->Phone, &form->Company, &form->Message,
        &form->CaptchaId, &form->CaptchaDigits}) {
    fuzz::Check(fuzz::ValidUtf8(*field), "a field is not valid UTF-8");
  }
  static_cast<void>(contact::withinBounds(*form));
  auto followed = contact::decodeRequest(std::string(body) + " {\"name\":1}");
  fuzz::Check(followed && same(*followed, *form),
              "text after the object changed the form");
  return 0;
}
