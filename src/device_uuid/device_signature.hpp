#pragma once
// The device signature: a small hardware fingerprint (BIOS UUID, system disk serial number,
// network adapter addresses) kept in the data folder and compared at every start, so that a
// change of the hardware under an installation is noticed.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/json.hpp"
#include "utils/registry.hpp"

namespace device_uuid {

struct DeviceSignature {
  std::string BiosUuid;  // lower case, or the UUID derived with the custom prefix
  std::optional<std::vector<std::string>> DiskUuids;  // the system disk's serial number
  std::optional<std::vector<std::string>> MacAddrs;   // nullopt (JSON null) when none was found
  ORBIX_JSON_FIELDS(JSON_FIELD(DeviceSignature, BiosUuid, "bios_uuid"),
                    JSON_FIELD(DeviceSignature, DiskUuids, "disk_uuids"),
                    JSON_FIELD(DeviceSignature, MacAddrs, "mac_addrs"))
  bool operator==(const DeviceSignature&) const = default;
};

// Where the signature's registry parts come from; tests replace them. The hardware parts come
// from the platform.
struct Sources {
  std::function<core::Result<std::string>()> machineGuid = utils::GetMachineGuid;
  std::function<std::string()> customPrefix = utils::GetCustomBiosUUIDPrefix;
};

// The firmware's system UUID in lower case; the machine id in UUID form where the firmware has
// none (no table, no system-information structure, "Not present" or "Not settable").
core::Result<std::string> GetBiosUuid(const Sources& src = Sources());
// The whole disks holding a volume, the first one first.
core::Result<std::vector<std::string>> GetVolumeDiskExtents(const std::filesystem::path& volume);
// The serial number of the first disk holding the system volume, "" when the disk reports none
// or the system volume is on no disk at all (an overlay root in a container).
core::Result<std::string> GetSystemVolumeDiskUuid(const Sources& src = Sources());
// The one-entry list of GetSystemVolumeDiskUuid.
core::Result<std::vector<std::string>> GetDiskUuids(const Sources& src = Sources());
// Hardware addresses of all network interfaces that have one, lower-case hex pairs joined by
// colons, in the system's order.
core::Result<std::vector<std::string>> GetMacAddrs(const Sources& src = Sources());
// The text form of hardware addresses; empty and all-zero addresses (loopback, tunnels) are left out.
std::vector<std::string> FormatMacAddrs(const std::vector<std::vector<uint8_t>>& addresses);

// The UUID that stands for biosUuid under a custom prefix: the 128-bit FNV-1 digest of
// prefix + "--" + biosUuid written as a lower-case UUID.
std::string DeriveBiosUuid(std::string_view prefix, std::string_view biosUuid);

// A fresh signature of this machine.
core::Result<DeviceSignature> CollectDeviceSignature(const Sources& src = Sources());

// 50 for the same BIOS UUID, plus 25 for a MAC address and 25 for a disk still found.
int SignatureScore(const DeviceSignature& stored, const DeviceSignature& fresh);
// True when the device counts as changed (a score of 50 or less).
bool CompareSignature(const DeviceSignature& stored, const DeviceSignature& fresh);

// Writes the signature as one compact JSON object, owner read-write only.
core::Status SaveToFile(const std::filesystem::path& path, const DeviceSignature& sig);
core::Result<DeviceSignature> LoadFromFile(const std::filesystem::path& path);

}  // namespace device_uuid

// Prints the field values in braces, lists in brackets: "{uuid [disk] [mac1 mac2]}".
template <>
struct fmt::formatter<device_uuid::DeviceSignature> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const device_uuid::DeviceSignature& s, fmt::format_context& ctx) const {
    static const std::vector<std::string> kNone;
    return fmt::format_to(ctx.out(), "{{{} [{}] [{}]}}", s.BiosUuid, fmt::join(s.DiskUuids.value_or(kNone), " "),
                          fmt::join(s.MacAddrs.value_or(kNone), " "));
  }
};
