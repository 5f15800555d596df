// Header field values: RFC 2047 encoded words for values that are not plain
// ASCII, and folding of long header lines (RFC 5322, section 2.2.3).
// The folder is written here, not with GMime 3.2 (Debian's MIME library):
// GLib's allocator ends the process when memory runs out, and GMime folds and
// encodes by rules of its own, where the mail is fixed to the byte.
#pragma once

#include <string>
#include <string_view>

namespace mime {

// Returns `value` unchanged when every byte is printable ASCII, a blank or a
// tab. Otherwise returns the whole value as encoded words "=?UTF-8?q?...?="
// (Q encoding, RFC 2047 section 4.2), each at most 75 characters long and
// never splitting a UTF-8 sequence, separated by single blanks. A byte that is
// not part of a valid UTF-8 sequence is encoded on its own.
std::string EncodeHeaderValue(std::string_view value);

// Returns the header line "<name>: <value>" without a final line break,
// folded when it is longer than 76 characters: it breaks at the last blank of
// the value that keeps the line within 76 characters, or when there is none
// at the first blank beyond; that blank begins the next line after CR LF. Only
// a blank followed by a non-blank is a break point, so no line is left blank.
// A value without such blanks is not broken.
std::string FoldHeader(std::string_view name, std::string_view value);

}  // namespace mime
