/*
 * Builds a hardware fingerprint, saves and loads it as JSON, and scores a stored one against a
 * fresh one. CollectDeviceSignature takes the BIOS UUID, the system disk's serial and the adapter
 * addresses in turn and gives up at the first source that fails, so a partial signature is never
 * returned. SignatureScore weighs the parts, and CompareSignature turns the score into a changed
 * or unchanged verdict.
 */
#include "device_uuid/device_signature.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>

#include "device_uuid/log.hpp"
#include "platform/system_facts.hpp"
#include "system/manager.hpp"
#include "utils/files.hpp"

namespace device_uuid {
namespace {

namespace fs = std::filesystem;

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool HasCommonEntry(const std::optional<std::vector<std::string>>& stored,
                    const std::optional<std::vector<std::string>>& fresh) {
  // One shared entry is enough, so a machine that gained or lost one adapter of several still
  // matches; a missing list matches nothing, not even another missing one.
  if (!stored || !fresh) return false;
  // An empty entry (a disk without a serial) says nothing about the hardware, so it matches nothing.
  return std::any_of(stored->begin(), stored->end(), [&](const std::string& s) {
    return !s.empty() && std::find(fresh->begin(), fresh->end(), s) != fresh->end();
  });
}

__extension__ typedef unsigned __int128 Uint128;

Uint128 Fnv1_128(std::string_view data) {
  constexpr Uint128 kOffsetBasis = (Uint128{0x6c62272e07bb0142ULL} << 64) | 0x62b821756295c58dULL;
  constexpr Uint128 kPrime = (Uint128{0x0000000001000000ULL} << 64) | 0x000000000000013BULL;
  Uint128 h = kOffsetBasis;
  for (unsigned char c : data) {
    // Multiplying before the XOR is what makes this FNV-1 rather than FNV-1a; the product wraps
    // modulo 2^128. Another order would change the derived UUIDs, and signatures stored with them
    // would stop matching.
    h *= kPrime;
    h ^= c;
  }
  return h;
}

}  // namespace

core::Result<std::string> GetBiosUuid(const Sources& src) {
  auto hw = sysfacts::Manager().HwIdInfo();
  if (!hw) return core::Fail(hw.error());
  if (!hw->Uuid.empty() && hw->Uuid != "Not present" && hw->Uuid != "Not settable") return Lower(hw->Uuid);
  // Without a firmware UUID every such machine would share one identity; the machine id is unique.
  LOG_INFO(Log(), "No BIOS UUID in the firmware ('{}'), using the machine id", hw->Uuid);
  auto id = src.machineGuid();
  if (!id) return core::Fail(id.error());
  return Lower(*id);
}

core::Result<std::vector<std::string>> GetVolumeDiskExtents(const fs::path& volume) {
  return platform::VolumeDiskExtents(volume);
}

core::Result<std::string> GetSystemVolumeDiskUuid(const Sources&) { return platform::SystemDiskSerial(); }

core::Result<std::vector<std::string>> GetDiskUuids(const Sources& src) {
  auto serial = GetSystemVolumeDiskUuid(src);
  if (!serial) return core::Fail(serial.error());
  // An empty serial stays in the list as an empty entry, which HasCommonEntry skips.
  return std::vector<std::string>{std::move(*serial)};
}

std::vector<std::string> FormatMacAddrs(const std::vector<std::vector<uint8_t>>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) {
    // all_of is true for an empty range, so this also drops addresses without bytes.
    if (std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; })) continue;
    out.push_back(fmt::format("{:02x}", fmt::join(a, ":")));
  }
  return out;
}

core::Result<std::vector<std::string>> GetMacAddrs(const Sources&) {
  auto addresses = platform::AdapterHardwareAddresses();
  if (!addresses) return core::Fail(addresses.error());
  return FormatMacAddrs(*addresses);
}

std::string DeriveBiosUuid(std::string_view prefix, std::string_view biosUuid) {
  std::string data;
  data.append(prefix).append("--").append(biosUuid);
  Uint128 h = Fnv1_128(data);
  std::array<uint8_t, 16> b{};
  // Fills from the last byte backwards with the low eight bits of h, so b[0] holds the most
  // significant byte whatever the machine's byte order.
  for (int i = 15; i >= 0; --i, h >>= 8) b[static_cast<size_t>(i)] = static_cast<uint8_t>(h & 0xFF);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

core::Result<DeviceSignature> CollectDeviceSignature(const Sources& src) {
  DeviceSignature sig;
  auto bios = GetBiosUuid(src);
  if (!bios) return core::Fail(bios.error());
  std::string prefix = src.customPrefix();
  // The prefix is part of the identity: setting or changing it later alters BiosUuid and so costs
  // the 50 points in SignatureScore.
  sig.BiosUuid = prefix.empty() ? *bios : DeriveBiosUuid(prefix, *bios);

  auto disks = GetDiskUuids(src);
  if (!disks) return core::Fail(disks.error());
  sig.DiskUuids = std::move(*disks);

  auto macs = GetMacAddrs(src);
  if (!macs) return core::Fail(macs.error());
  if (!macs->empty()) sig.MacAddrs = std::move(*macs);
  return sig;
}

int SignatureScore(const DeviceSignature& stored, const DeviceSignature& fresh) {
  int score = stored.BiosUuid == fresh.BiosUuid ? 50 : 0;
  if (HasCommonEntry(stored.MacAddrs, fresh.MacAddrs)) score += 25;
  if (HasCommonEntry(stored.DiskUuids, fresh.DiskUuids)) score += 25;
  return score;
}

// True means changed, not equal. The BIOS UUID alone gives 50 and counts as changed, as do MAC and
// disk together without it (25 + 25); BIOS plus one of them gives 75 and counts as the same
// device.
bool CompareSignature(const DeviceSignature& stored, const DeviceSignature& fresh) {
  int score = SignatureScore(stored, fresh);
  LOG_INFO(Log(), "Compare Signature:");
  LOG_INFO(Log(), "old: {}", stored);
  LOG_INFO(Log(), "new: {}", fresh);
  return score <= 50;
}

core::Status SaveToFile(const fs::path& path, const DeviceSignature& sig) {
  return utils::ReplaceFile(path, core::json::Encode(sig), 0600);
}

core::Result<DeviceSignature> LoadFromFile(const fs::path& path) {
  auto bytes = utils::ReadFileToBytes(path);
  if (!bytes) return core::Fail(bytes.error());
  return core::json::Decode<DeviceSignature>(*bytes);
}

}  // namespace device_uuid
