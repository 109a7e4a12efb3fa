#pragma once
// Enrolled devices, one file each under <state>/devices. Read fresh on every use, so a device
// enrolled while the cloud runs can connect at once and a status set by the admin interface is
// what the next "deviceStatus" answer says.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "devcloud/state.hpp"

namespace devcloud {

class DeviceStore {
 public:
  explicit DeviceStore(StateLayout layout) : layout_(std::move(layout)) {}

  // The device whose "uuid" is uuid, compared without regard to letter case (firmware tools
  // print UUIDs in either case). Error "unknown device <quoted uuid>".
  core::Result<DeviceRecord> Find(std::string_view uuid) const;
  std::vector<DeviceRecord> List() const;
  core::Status SetStatus(std::string_view uuid, std::string_view status);

 private:
  core::Result<std::pair<DeviceRecord, std::filesystem::path>> find(std::string_view uuid) const;

  StateLayout layout_;
  mutable std::mutex mu_;  // serialises status writes
};

// The "deviceMetaKey" answer: the master key encrypted under the device key (AES-GCM blob),
// standard Base64.
core::Result<std::string> MetaKeyAnswer(const DeviceRecord& device);

}  // namespace devcloud
