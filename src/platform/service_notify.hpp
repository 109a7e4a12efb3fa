#pragma once
// Tells the service manager how the service is doing.
// Linux: systemd's notification socket (sd_notify) of a Type=notify unit: READY=1, STATUS= (the
// line `systemctl status` shows) and STOPPING=1; nothing is sent when the process was not
// started with NOTIFY_SOCKET, as in a shell or a test.
// Windows: the service control manager's states (start pending, running, stop pending) are
// reported by the service host (service_host.hpp), and it keeps no free-text state, so these
// calls do nothing there; the same states are in the service log.
#include <string_view>

namespace platform {

// The service serves its clients now (or has settled in a state it stays in).
void NotifyReady();

// One line naming the service's state; line breaks in it become spaces.
void NotifyStatus(std::string_view state);

// The service has begun to stop.
void NotifyStopping();

}  // namespace platform
