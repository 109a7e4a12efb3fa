#pragma once
// The device's enrolment status, held in memory and in D/device_status.
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace utils {

inline constexpr std::string_view kStatusInit = "init";
inline constexpr std::string_view kStatusNewlyInstalled = "newly_installed";
inline constexpr std::string_view kStatusRebootNeeded = "reboot_needed";
inline constexpr std::string_view kStatusStaged = "staged";
inline constexpr std::string_view kStatusApproved = "approved";
inline constexpr std::string_view kStatusRemoved = "removed";
inline constexpr std::string_view kStatusSignatureChanged = "device_signature_changed";
inline constexpr std::string_view kStatusUuidDuplicated = "device_uuid_duplicated";

std::string GetDeviceStatus();
core::Status ReloadDeviceStatus();
core::Status SetDeviceStatus(std::string_view status);
// True for the statuses the agent never leaves.
bool IsFinalStatus(std::string_view status);
// Back to "init" in memory (tests).
void ResetDeviceStatus();

}  // namespace utils
