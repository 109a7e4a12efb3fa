#pragma once
// The facts about the PC that the agent reports to the cloud.
#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace sysfacts {

struct cpuInfo {
  std::string Name;
  uint32_t PhysicalCores = 0;
  uint32_t LogicalCores = 0;
  bool operator==(const cpuInfo&) const = default;
};

struct osInfo {
  std::string Name;
  std::string Version;
  bool operator==(const osInfo&) const = default;
};

// Serial number and UUID of the system as the firmware table gives them.
struct hwIdInfo {
  std::string SN;
  std::string Uuid;
  bool operator==(const hwIdInfo&) const = default;
};

// Size and used bytes of the system volume.
struct storageInfo {
  int64_t Total = 0;
  int64_t Usage = 0;
  bool operator==(const storageInfo&) const = default;
};

// Every fact at once, each with its own error, for the system information and status reports.
struct SystemFacts {
  std::string Platform;
  core::Result<std::string> Hostname;
  core::Result<cpuInfo> Cpu;
  core::Result<uint64_t> Memory;  // bytes of physical memory
  core::Result<hwIdInfo> HwId;
  core::Result<osInfo> Os;
  core::Result<uint64_t> Uptime;  // boot time, seconds since 1970-01-01 UTC
  core::Result<storageInfo> Storage;
  core::Result<bool> DiskEncrypted;
  core::Result<std::string> PrimaryIP;
};

}  // namespace sysfacts
