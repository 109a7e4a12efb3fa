#include "service/state.hpp"

#include <mutex>

#include "platform/service_notify.hpp"
#include "status/writer.hpp"
#include "utils/device_status.hpp"

namespace service {

namespace {
std::mutex mu;
std::string last;
}  // namespace

void ReportState(const std::string& state) {
  std::lock_guard lock(mu);
  // The supervisor passes the same state again on every round of a retry loop.
  if (state == last) return;
  last = state;
  platform::NotifyStatus(state);
  status::Poke();
}

std::string CurrentState() {
  std::lock_guard lock(mu);
  return last;
}

std::string IdleState(std::string_view deviceStatus) {
  if (deviceStatus == utils::kStatusRemoved) return "idle: removed from the directory";
  if (deviceStatus == utils::kStatusSignatureChanged) return "idle: the hardware signature changed";
  if (deviceStatus == utils::kStatusUuidDuplicated) return "idle: another device uses this device's identity";
  return "idle: device status '" + std::string(deviceStatus) + "'";
}

}  // namespace service
