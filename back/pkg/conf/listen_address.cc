/*
 * Turns one text into a checked host and port, giving up with nothing at the first part that
 * fails.
 */
#include "back/pkg/conf/listen_address.h"

#include "platform/base/host_port.h"

namespace conf {

std::optional<ListenAddress> ParseListenAddress(std::string_view text) {
  const auto split = base::SplitHostPort(text);
  if (!split || !split->Port || !base::IsIPAddress(split->Host))
    return std::nullopt;
  // Brackets are for IPv6 only.
  if (split->Bracketed && split->Host.find(':') == std::string_view::npos)
    return std::nullopt;
  const std::optional<int> port = base::ParsePort(*split->Port);
  // Port 0 would let the system pick a port.
  if (!port || *port == 0) return std::nullopt;
  return ListenAddress{std::string(split->Host), *port};
}

}  // namespace conf
