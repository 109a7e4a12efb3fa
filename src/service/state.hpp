#pragma once
// The service's state as the service manager shows it (`systemctl status` on Linux): one line,
// sent when it changes, from wherever the service logs the change.
#include <string>
#include <string_view>

namespace service {

void ReportState(const std::string& state);
// The last state reported ("" before the first).
std::string CurrentState();

// The words for a device status the agent stays idle in.
std::string IdleState(std::string_view deviceStatus);

}  // namespace service
