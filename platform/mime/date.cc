/*
 * Formats a time as a mail date in the process's time zone, re-reading TZ on each call because
 * localtime_r() need not do so.
 */
#include "platform/mime/date.h"

#include <cstdio>

namespace mime {
namespace {

// strftime's %a and %b follow the locale; the mail needs the English names.
constexpr const char* dayNames[] = {"Sun", "Mon", "Tue", "Wed",
                                    "Thu", "Fri", "Sat"};
constexpr const char* monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string FormatDate(std::time_t when) {
  std::tm local{};
  ::tzset();
  ::localtime_r(&when, &local);
  // The sign is split off so that both remainders stay positive: -12600 seconds are -210 minutes,
  // written as "-", 210 / 60 = 03 and 210 % 60 = 30.
  const long offset = local.tm_gmtoff / 60;
  const long absOffset = offset < 0 ? -offset : offset;
  char text[64];
  std::snprintf(
      text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
      dayNames[local.tm_wday], local.tm_mday, monthNames[local.tm_mon],
      local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
      offset < 0 ? '-' : '+', absOffset / 60, absOffset % 60);
  return text;
}

}  // namespace mime
