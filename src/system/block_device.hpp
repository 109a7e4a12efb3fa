#pragma once
// The system volume (the root file system) and the block devices beneath it, as the kernel's
// device folders describe them.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/system_sources.hpp"
#include "system/parsers.hpp"

namespace sysfacts {

// The mount point of the system volume.
inline constexpr std::string_view kSystemMountPoint = "/";

struct SystemVolume {
  MountEntry mount;  // empty when nothing is mounted at the system mount point
  // The block device's folder in sysfs; nullopt when the root file system is not on a block
  // device (an overlay or tmpfs root in a container).
  std::optional<std::filesystem::path> block;
};
// Fails only when the mount table cannot be read.
core::Result<SystemVolume> FindSystemVolume(const platform::SourceRoots& roots);

// The whole disks holding a block device, in order: through device-mapper and RAID members
// to the first level without members, from a partition to its disk.
std::vector<std::filesystem::path> UnderlyingDisks(const std::filesystem::path& block);

// True when the device, or any device beneath it, is an encrypted device-mapper target.
bool IsEncryptedStack(const std::filesystem::path& block);

// The device node of a block device's folder (its DEVNAME under the /dev root).
core::Result<std::filesystem::path> DeviceNode(const platform::SourceRoots& roots, const std::filesystem::path& block);

// The serial number a whole disk reports, "" when it reports none.
std::string DiskSerial(const std::filesystem::path& disk);

}  // namespace sysfacts
