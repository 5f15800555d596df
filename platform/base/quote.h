// Quote: the one implementation of the "%q" rule used by every diagnostic.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Returns `text` in double quotes. A double quote or backslash gets a
// backslash before it; \a \b \f \n \r \t \v stand for those controls; other
// control bytes, bytes that are not valid UTF-8 and code points that cannot be
// printed are written as \xHH, \uHHHH or \UHHHHHHHH. Printable UTF-8 is kept.
std::string Quote(std::string_view text);

}  // namespace base
