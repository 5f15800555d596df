#include "back/pkg/conf/listen_address.h"

#include <algorithm>

#include "back/pkg/conf/ip_text.h"

namespace conf {
namespace {

std::optional<int> parsePort(std::string_view digits) {
  if (digits.empty() || digits.size() > 5 || digits.front() == '0')
    return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(),
                   [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int port = 0;
  for (const char c : digits) port = port * 10 + (c - '0');
  if (port > 65535) return std::nullopt;
  return port;
}

}  // namespace

std::optional<ListenAddress> ParseListenAddress(std::string_view text) {
  std::string_view host;
  std::string_view rest;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    // Brackets are for IPv6 only.
    if (host.find(':') == std::string_view::npos) return std::nullopt;
    rest = text.substr(close + 1);
  } else {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    rest = text.substr(colon);
  }
  if (!rest.starts_with(':') || !isIPAddress(host)) return std::nullopt;
  const std::optional<int> port = parsePort(rest.substr(1));
  if (!port) return std::nullopt;
  return ListenAddress{std::string(host), *port};
}

}  // namespace conf
