/*
 * Reports readiness to systemd through sd_notify, whose negative result is an errno value with its
 * sign turned.
 */
#include "platform/os/notify.h"

#include <cstdlib>

#include <systemd/sd-daemon.h>

#include "platform/os/error_text.h"

namespace os {

base::Result<void> NotifyReady() {
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return {};
  const int sent = sd_notify(0, "READY=1");
  if (sent < 0) return base::Fail("notify systemd: " + ErrorText(-sent));
  return {};
}

}  // namespace os
