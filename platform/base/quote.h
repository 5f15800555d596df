// Quote: the one implementation of the "%q" rule used by every diagnostic,
// and its escapes alone for text quoted otherwise.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Returns `text` in double quotes. A double quote or backslash gets a
// backslash before it; \a \b \f \n \r \t \v stand for those controls; other
// control bytes, bytes that are not valid UTF-8 and code points that cannot be
// printed are written as \xHH, \uHHHH or \UHHHHHHHH. Printable UTF-8 is kept.
std::string Quote(std::string_view text);

// `text` with the escapes of Quote for control bytes, invalid bytes and code
// points that cannot be printed, but without the quotes around it and with
// double quotes and backslashes as they are: for text that quotes in its own
// way and must stay on one line.
std::string EscapeControls(std::string_view text);

}  // namespace base
