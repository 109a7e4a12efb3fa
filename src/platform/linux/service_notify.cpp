#include "platform/service_notify.hpp"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <string>

namespace platform {

// sd_notify sends one datagram per call and keeps no state, so any thread may call these.
// Failures are not reported: the service runs the same without a service manager listening.

void NotifyReady() { (void)sd_notify(0, "READY=1"); }

void NotifyStatus(std::string_view state) {
  std::string message = "STATUS=";
  message.append(state);
  std::replace(message.begin(), message.end(), '\n', ' ');
  (void)sd_notify(0, message.c_str());
}

void NotifyStopping() { (void)sd_notify(0, "STOPPING=1"); }

}  // namespace platform
