// The parser of one mailbox address in the syntax of RFC 5322, section 3.4.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace mime {

// Parses `text` as exactly one mailbox: a bare addr-spec ("a@example.com"),
// or a display name of atoms and quoted strings (with backslash escapes)
// followed by the addr-spec in angle brackets ("Sales <a@example.com>").
// Blanks, tabs and comments are allowed where RFC 5322 puts CFWS.
// Returns the addr-spec without comments or surrounding blanks, e.g.
// "a@example.com" or "\"a b\"@example.com". Fails for an empty text, a list
// or group, unbalanced brackets, quotes or comments, text after the address,
// line breaks, and any byte outside ASCII.
base::Result<std::string> ParseAddress(std::string_view text);

}  // namespace mime
