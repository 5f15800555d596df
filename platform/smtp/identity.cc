/*
 * Tries the names in order of preference: a host name that passes the label-by-label check, then
 * the bracketed address, then "localhost".
 */
#include "platform/smtp/identity.h"

#include <cstddef>

#include "platform/base/ascii.h"

namespace smtp {
namespace {

bool isLabelByte(char c) { return base::IsLetterOrDigit(c) || c == '-'; }

bool isLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!isLabelByte(c)) return false;
  }
  return true;
}

bool isFullName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t labels = 0;
  for (;;) {
    const std::size_t dot = name.find('.');
    // Without a further dot, substr takes the rest, so the last label is checked before the count
    // decides. An empty label, as in "a..b", fails here.
    if (!isLabel(name.substr(0, dot))) return false;
    ++labels;
    if (dot == std::string_view::npos) return labels >= 2;
    name.remove_prefix(dot + 1);
  }
}

}  // namespace

std::string clientName(std::string_view hostName,
                       std::string_view localAddress) {
  if (hostName.ends_with('.')) hostName.remove_suffix(1);
  if (isFullName(hostName)) return std::string(hostName);
  // Without a '%', find gives npos and substr keeps the whole address.
  localAddress = localAddress.substr(0, localAddress.find('%'));
  if (localAddress.empty()) return "localhost";
  if (localAddress.find(':') != std::string_view::npos)
    return "[IPv6:" + std::string(localAddress) + "]";
  return "[" + std::string(localAddress) + "]";
}

}  // namespace smtp
