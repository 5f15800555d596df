// The "Date" header value of RFC 5322, section 3.3.
#pragma once

#include <ctime>
#include <string>

namespace mime {

// Returns `when` in the process's local time zone (TZ), in the form
// "Mon, 02 Jan 2006 15:04:05 -0700": English day and month names, a two-digit
// day, a four-digit year, a 24-hour clock and the offset from UTC as a sign
// and four digits. Independent of the locale. Thread-safe.
std::string FormatDate(std::time_t when);

}  // namespace mime
