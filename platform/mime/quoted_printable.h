// Quoted-printable transfer encoding of a mail body (RFC 2045, section 6.7).
#pragma once

#include <string>
#include <string_view>

namespace mime {

// Encodes `text` as quoted-printable:
// - the bytes "!" to "~" except "=" are kept; a blank or tab is kept unless it
//   ends a line or the whole text, where it is escaped;
// - each line break of the text (LF, CR or CR LF) becomes one CR LF;
// - every other byte becomes "=" and two upper-case hexadecimal digits;
// - a soft line break ("=" CR LF) comes before a character that would become
//   the 76th of its line and before an escape that would not fit in the first
//   75, so no encoded line exceeds 76 characters.
// Nothing is added after the last byte of the text.
std::string EncodeQuotedPrintable(std::string_view text);

}  // namespace mime
