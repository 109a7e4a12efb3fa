/*
 * Keeps the device status in memory alongside the file "device_status". The mutex is held through
 * the file work as well, so within this process a reload and a write cannot interleave. Both
 * change the memory only after their file step succeeded, and a failure leaves the earlier status
 * in place. Until one of them succeeds, GetDeviceStatus returns kStatusInit.
 */
#include "utils/device_status.hpp"

#include <mutex>

#include "utils/log.hpp"
#include "utils/data_folder.hpp"
#include "utils/files.hpp"

namespace utils {
namespace {

std::mutex g_mu;
std::string g_status(kStatusInit);

}  // namespace

std::string GetDeviceStatus() {
  std::lock_guard lock(g_mu);
  return g_status;
}

core::Status ReloadDeviceStatus() {
  std::lock_guard lock(g_mu);
  LOG_INFO(Log(), "ReloadDeviceStatus");
  auto path = GetDataFolder("device_status");
  if (!path) return core::Fail(path.error());
  auto bytes = ReadFileToBytes(*path);
  if (!bytes) return core::Fail(bytes.error());
  g_status = *bytes;
  LOG_INFO(Log(), "ReloadDeviceStatus success, deviceStatus = {}", g_status);
  return {};
}

core::Status SetDeviceStatus(std::string_view status) {
  std::lock_guard lock(g_mu);
  LOG_INFO(Log(), "SetDeviceStatus {}", status);
  auto path = GetDataFolder("device_status");
  if (!path) return core::Fail(path.error());
  if (auto st = ReplaceFile(*path, status, 0600); !st) return st;
  g_status = status;
  return {};
}

bool IsFinalStatus(std::string_view status) {
  return status == kStatusRemoved || status == kStatusSignatureChanged || status == kStatusUuidDuplicated;
}

// Resets the memory alone; the file keeps its content, and a later reload brings that status back.
void ResetDeviceStatus() {
  std::lock_guard lock(g_mu);
  g_status = kStatusInit;
}

}  // namespace utils
