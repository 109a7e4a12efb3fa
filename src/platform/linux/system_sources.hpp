#pragma once
// Linux only: where the machine's facts come from (the kernel's information folders, the OS
// description, device nodes), the block-device stacks beneath the system volume, and the
// parsers of the kernel's texts. Every root can be moved by an environment variable, so the
// readers run against temporary folders in tests.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/system_facts.hpp"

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

core::Result<VolumeSpace> GetVolumeSpace(const std::filesystem::path& mountPoint);

// "major:minor" of a block device node; nullopt when the path is not a block device.
core::Result<std::optional<std::string>> BlockDeviceNumber(const std::filesystem::path& node);

// The UUID of the file system on a device (or an image file), "" when it has none.
core::Result<std::string> ProbeFilesystemUuid(const std::filesystem::path& device);

// --- The system volume and the block devices beneath it ---

// The mount point of the system volume.
inline constexpr std::string_view kSystemMountPoint = "/";

struct MountEntry {
  std::string device;  // "major:minor"
  std::string mountPoint;
  std::string fsType;
  std::string source;
};

struct SystemVolume {
  MountEntry mount;  // empty when nothing is mounted at the system mount point
  // The block device's folder in sysfs; nullopt when the root file system is not on a block
  // device (an overlay or tmpfs root in a container).
  std::optional<std::filesystem::path> block;
};
// Fails only when the mount table cannot be read.
core::Result<SystemVolume> FindSystemVolume(const SourceRoots& roots);

// The whole disks holding a block device, in order: through device-mapper and RAID members
// to the first level without members, from a partition to its disk.
std::vector<std::filesystem::path> UnderlyingDisks(const std::filesystem::path& block);

// True when the device, or any device beneath it, is an encrypted device-mapper target.
bool IsEncryptedStack(const std::filesystem::path& block);

// The device node of a block device's folder (its DEVNAME under the /dev root).
core::Result<std::filesystem::path> DeviceNode(const SourceRoots& roots, const std::filesystem::path& block);

// The serial number a whole disk reports, "" when it reports none.
std::string DiskSerial(const std::filesystem::path& disk);

// --- Parsers of the kernel's and the OS's information texts, kept apart from reading them ---

// os-release: KEY=value lines, values optionally quoted shell-style; comments and blank lines skipped.
std::map<std::string, std::string> ParseOsRelease(std::string_view text);
// The name is the pretty name (else NAME, else "Linux"); the version is VERSION_ID (else VERSION).
OsDescription OsFromRelease(const std::map<std::string, std::string>& release);

// The first "model name" of /proc/cpuinfo, nullopt when there is none.
std::optional<std::string> CpuModelName(std::string_view cpuinfo);
// MemTotal of /proc/meminfo in bytes.
std::optional<uint64_t> MemTotalBytes(std::string_view meminfo);
// The boot time ("btime") of /proc/stat, seconds since 1970-01-01 UTC.
std::optional<uint64_t> BootTimeOf(std::string_view stat);

// A kernel CPU list such as "0-3,8,10-11".
core::Result<std::set<unsigned>> ParseCpuList(std::string_view list);
// Cores and logical processors from each online processor's thread-sibling list: every distinct
// list is one physical core, every processor in them one logical processor.
core::Result<CoreCount> CountCores(const std::vector<std::string>& siblingLists);

// The entry visible at mountPoint in a mountinfo text (the last one mounted there).
std::optional<MountEntry> FindMount(std::string_view mountinfo, std::string_view mountPoint);

}  // namespace platform
