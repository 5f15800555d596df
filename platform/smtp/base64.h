// Base64 (RFC 4648, section 4) for the SMTP AUTH exchange, through OpenSSL,
// with the strict checks AUTH needs to refuse a malformed challenge.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace smtp {

// The base64 form of `data`, with "=" padding and no line breaks.
std::string encodeBase64(std::string_view data);

// The bytes that `text` encodes, or nothing when it is not base64: a length
// that is not a multiple of four, a character outside the alphabet, or "="
// anywhere but in the last two places. The empty text decodes to nothing.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace smtp
