#include "platform/smtp/base64.h"

#include <algorithm>

#include <openssl/evp.h>

#include "platform/base/ascii.h"

namespace smtp {
namespace {

bool isBase64Digit(char c) {
  return base::IsLetterOrDigit(c) || c == '+' || c == '/';
}

// OpenSSL's block decoder skips blanks and line breaks and ignores where the
// padding stands, so the text is checked here first: whole groups of four,
// digits only, and at most two "=" at the very end.
bool isStrictBase64(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  std::size_t digits = text.size();
  while (digits > 0 && text.size() - digits < 2 && text[digits - 1] == '=') {
    --digits;
  }
  return std::all_of(text.begin(),
                     text.begin() + static_cast<std::ptrdiff_t>(digits),
                     isBase64Digit);
}

}  // namespace

std::string encodeBase64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  if (!isStrictBase64(text)) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // The decoder counts the bytes that the padding stands for; drop them.
  const auto padding = static_cast<std::size_t>(std::count(
      text.end() -
          std::min<std::ptrdiff_t>(2, static_cast<std::ptrdiff_t>(text.size())),
      text.end(), '='));
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

}  // namespace smtp
