#pragma once
// The system-facts Manager: answers questions about the PC for the cloud reports, the activity
// texts and the device key. It keeps no state between calls; every operation asks the platform
// afresh.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/system_facts.hpp"
#include "system/facts.hpp"
#include "system/smbios.hpp"

namespace sysfacts {

class Manager {
 public:
  // The machine's host name.
  core::Result<std::string> Hostname() const;
  std::string Platform() const;
  core::Result<cpuInfo> CpuInfo() const;
  // Missing OS description: empty texts, no error.
  core::Result<osInfo> OsInfo() const;
  // Total physical memory in bytes.
  core::Result<uint64_t> Memory() const;
  // Missing firmware table or system-information structure: empty texts, no error.
  core::Result<hwIdInfo> HwIdInfo() const;
  // The moment the system started, in seconds since 1970-01-01 UTC.
  core::Result<uint64_t> Uptime() const;
  // No measurable system volume: zeros, no error.
  core::Result<storageInfo> StorageInfo() const;
  // Whether the system volume is encrypted; no data on it counts as not encrypted.
  core::Result<bool> IsDiskEncrypted() const;
  // The first IPv4 address of an interface that is up.
  core::Result<std::string> PrimaryIP() const;
  // The identity of the system volume, the source of the device key.
  core::Result<std::string> GetSystemVolumeUuid() const;

  // Every fact, each with its own error.
  SystemFacts Collect() const;

  // The firmware's SMBIOS table; nullopt when the machine has none (containers, some VMs).
  core::Result<std::optional<smbios::rawSMBIOSData>> ReadSMBIOS() const;
};

// The first IPv4 address, not loopback, of an interface that is up, in the interfaces' order.
core::Result<std::string> PrimaryIPOf(const std::vector<platform::NetInterface>& interfaces);

// Size and used bytes from a volume's space; sizes beyond the signed range are capped.
storageInfo StorageOf(const platform::VolumeSpace& space);

// The system volume's UUID text from a Manager; the source of the device key derivation.
core::Result<std::string> GetSystemVolumeUuid();

}  // namespace sysfacts
