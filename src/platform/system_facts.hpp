#pragma once
// The machine's own facts as the operating system gives them: the firmware's SMBIOS table, the
// processor, memory, boot time, the OS, the system volume and the disks beneath it, the network
// adapters and the host name. Interpreting them (the SMBIOS structures, the primary address,
// the storage arithmetic) is the caller's business.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace platform {

// The operating system's family name: "Linux", "Windows".
std::string PlatformName();

// Receives what a reading step skipped and went on without, for the caller to log.
using SkipNotes = std::function<void(const std::string&)>;

// The SMBIOS version and the structure table, as the firmware hands them over.
struct SmbiosTable {
  uint8_t majorVersion = 0;
  uint8_t minorVersion = 0;
  std::string structures;
};
// nullopt when the machine has no firmware table (containers, some virtual machines).
core::Result<std::optional<SmbiosTable>> ReadSmbiosTable();

// The processor's description could not be opened at all (as opposed to a name missing in it).
inline const core::Error kNoProcessorDescription{"no processor description"};
// The processor's marketing name; failures to open its description wrap kNoProcessorDescription.
core::Result<std::string> ProcessorName();

struct CoreCount {
  uint32_t physical = 0;
  uint32_t logical = 0;
  bool operator==(const CoreCount&) const = default;
};
// Physical cores and logical processors; "no cpu info" when the system describes none.
core::Result<CoreCount> CountProcessorCores();

// Bytes of physical memory.
core::Result<uint64_t> TotalMemory();

// The moment the system started, in seconds since 1970-01-01 UTC.
core::Result<uint64_t> BootTime();

struct OsDescription {
  std::string name;
  std::string version;
  bool operator==(const OsDescription&) const = default;
};
// nullopt when the system has no description of itself.
core::Result<std::optional<OsDescription>> DescribeOs();

core::Result<std::string> ReadHostName();

struct VolumeSpace {
  uint64_t total = 0;
  uint64_t free = 0;  // including the blocks reserved for the administrator
};
// The system volume's space; nullopt when no volume could be measured (each one skipped is noted).
core::Result<std::optional<VolumeSpace>> SystemVolumeSpace(const SkipNotes& notes);

// Whether the system volume is encrypted; nullopt when the system has no data on it.
core::Result<std::optional<bool>> SystemVolumeEncrypted();

// The identity of the system volume: the file system's UUID, or the volume's GUID, as text.
core::Result<std::string> SystemVolumeId(const SkipNotes& notes);

// The disks holding a volume, the first one first, each named so that DiskSerial finds it.
core::Result<std::vector<std::string>> VolumeDiskExtents(const std::filesystem::path& volume);

// The serial number of the first disk holding the system volume; "" when that disk reports none
// or the system volume lies on no disk at all (an overlay root in a container).
core::Result<std::string> SystemDiskSerial();

struct NetInterface {
  std::string name;
  unsigned index = 0;
  bool up = false;
  bool loopback = false;
  // IP addresses in network byte order: 4 bytes for IPv4, 16 for IPv6.
  std::vector<std::vector<uint8_t>> addresses;
};
// Every interface with its addresses, in the system's order.
core::Result<std::vector<NetInterface>> ListNetInterfaces();

// The hardware address of every network adapter, in the system's order; empty for an adapter
// without one.
core::Result<std::vector<std::vector<uint8_t>>> AdapterHardwareAddresses();

}  // namespace platform
