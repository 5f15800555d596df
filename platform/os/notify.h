// Telling the service manager that the service is ready, for units of
// Type=notify.
#pragma once

#include "platform/base/result.h"

namespace os {

// Sends "READY=1" to the socket named by NOTIFY_SOCKET, and nothing at all
// when that variable is not set (a start by hand or by a test). Fails with a
// text such as "notify systemd: connection refused" when the message cannot
// be sent. Call it once, after the service accepts connections.
base::Result<void> NotifyReady();

}  // namespace os
