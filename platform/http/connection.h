// Internal to this folder: the work of one connection's thread.
#pragma once

#include <memory>

#include "platform/http/server.h"

namespace http {

struct Server::shared {
  Handler handler;
  Limits limits;
};

// Serves the requests arriving on the connected socket `fd`, one after
// another, until the client closes, a time limit passes or an error ends
// the connection; then closes `fd`. Runs on the connection's own thread.
void serveConnection(int fd, std::shared_ptr<const Server::shared> common);

}  // namespace http
