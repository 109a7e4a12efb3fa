#pragma once
// Where the machine's own facts come from: the kernel's information folders, the OS
// description, device nodes, and the few facts only a system call gives. Every root can be
// moved by an environment variable, so readers run against temporary folders in tests.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace platform {

struct SourceRoots {
  std::filesystem::path sysfs = "/sys";    // $ORBIX_SYSFS_ROOT
  std::filesystem::path procfs = "/proc";  // $ORBIX_PROCFS_ROOT
  std::filesystem::path etc = "/etc";      // $ORBIX_ETC_ROOT
  std::filesystem::path dev = "/dev";      // $ORBIX_DEV_ROOT
};

// The roots as the environment sets them, looked up on every call.
SourceRoots DefaultSourceRoots();

// The whole content of a file; nullopt when the file, or a folder on its way, does not exist.
core::Result<std::optional<std::string>> ReadSourceFile(const std::filesystem::path& path);

struct VolumeSpace {
  uint64_t total = 0;
  uint64_t free = 0;  // including the blocks reserved for the administrator
};
core::Result<VolumeSpace> GetVolumeSpace(const std::filesystem::path& mountPoint);

struct NetInterface {
  std::string name;
  unsigned index = 0;
  bool up = false;
  bool loopback = false;
  // IP addresses in network byte order: 4 bytes for IPv4, 16 for IPv6.
  std::vector<std::vector<uint8_t>> addresses;
};
// Every interface with its addresses, in the order of the interface index.
core::Result<std::vector<NetInterface>> ListNetInterfaces();

// "major:minor" of a block device node; nullopt when the path is not a block device.
core::Result<std::optional<std::string>> BlockDeviceNumber(const std::filesystem::path& node);

// The UUID of the file system on a device (or an image file), "" when it has none.
core::Result<std::string> ProbeFilesystemUuid(const std::filesystem::path& device);

}  // namespace platform
