/*
 * Turns the platform layer's answers into the fact structures that the agent reports. Many
 * platform calls give an optional inside a Result: the outer error means the query failed and is
 * passed on, while an empty inner value means the machine has no such data and becomes an empty,
 * zero or false answer. StorageOf and PrimaryIPOf hold the arithmetic and the selection apart from
 * the platform calls, so they work on plain values. Collect runs the individual queries one after
 * another.
 */
#include "system/manager.hpp"

#include <algorithm>
#include <limits>

#include "system/log.hpp"

namespace sysfacts {
namespace {

std::optional<std::vector<uint8_t>> AsIPv4(const std::vector<uint8_t>& ip) {
  if (ip.size() == 4) return ip;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kMapped)) return std::vector<uint8_t>(ip.begin() + 12, ip.end());
  return std::nullopt;
}

// Handed to the platform's volume queries as their message callback. The text goes in as an
// argument, not as the format, so braces in it are not taken for placeholders.
void LogSkipped(const std::string& what) { LOG_ERROR(Log(), "{}", what); }

}  // namespace

core::Result<std::string> Manager::Hostname() const { return platform::ReadHostName(); }

std::string Manager::Platform() const { return platform::PlatformName(); }

// A missing processor name is only logged and leaves the name empty, but a failed core count fails
// the whole answer.
core::Result<cpuInfo> Manager::CpuInfo() const {
  std::string name;
  if (auto n = platform::ProcessorName(); !n) {
    if (core::Is(n.error(), platform::kNoProcessorDescription)) {
      LOG_WARN(Log(), "open CentralProcessor: {}", n.error());
    } else {
      LOG_WARN(Log(), "get ProcessorNameString: {}", n.error());
    }
  } else {
    name = std::move(*n);
  }
  auto cores = platform::CountProcessorCores();
  if (!cores) return core::Fail(cores.error());
  return cpuInfo{std::move(name), cores->physical, cores->logical};
}

core::Result<osInfo> Manager::OsInfo() const {
  auto os = platform::DescribeOs();
  if (!os) return core::Fail(os.error());
  if (!*os) {
    LOG_ERROR(Log(), "OsInfo: no data");
    return osInfo{};
  }
  return osInfo{std::move((*os)->name), std::move((*os)->version)};
}

core::Result<uint64_t> Manager::Memory() const {
  auto total = platform::TotalMemory();
  if (!total) {
    LOG_ERROR(Log(), "GlobalMemoryStatusEx: {}", total.error());
    return core::Fail(total.error());
  }
  return *total;
}

core::Result<std::optional<smbios::rawSMBIOSData>> Manager::ReadSMBIOS() const {
  auto table = platform::ReadSmbiosTable();
  if (!table) return core::Fail(table.error());
  // Success with an empty optional, which HwIdInfo tells apart from a read error.
  if (!*table) return std::optional<smbios::rawSMBIOSData>();
  return std::optional<smbios::rawSMBIOSData>(
      smbios::rawSMBIOSData{(*table)->majorVersion, (*table)->minorVersion, std::move((*table)->structures)});
}

core::Result<hwIdInfo> Manager::HwIdInfo() const {
  auto raw = ReadSMBIOS();
  if (!raw) return core::Fail(raw.error());
  if (!*raw) {
    LOG_DEBUG(Log(), "no SMBIOS table on this machine");
    return hwIdInfo{};
  }
  return smbios::HwIdFromTable(**raw);
}

core::Result<uint64_t> Manager::Uptime() const { return platform::BootTime(); }

storageInfo StorageOf(const platform::VolumeSpace& space) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = std::min(space.total, kMax);
  // Free space is limited to the total first, so the unsigned subtraction cannot wrap: total 100
  // and free 30 give 70, total 100 and free 120 give 0. It uses the uncapped total; the cap to the
  // signed range comes last.
  uint64_t used = space.total - std::min(space.free, space.total);
  return storageInfo{static_cast<int64_t>(total), static_cast<int64_t>(std::min(used, kMax))};
}

core::Result<storageInfo> Manager::StorageInfo() const {
  auto space = platform::SystemVolumeSpace(LogSkipped);
  if (!space) return core::Fail(space.error());
  if (!*space) return storageInfo{};
  return StorageOf(**space);
}

core::Result<bool> Manager::IsDiskEncrypted() const {
  auto encrypted = platform::SystemVolumeEncrypted();
  if (!encrypted) return core::Fail(encrypted.error());
  if (!*encrypted) {
    LOG_INFO(Log(), "IsDiskEncrypted: no data");
    return false;
  }
  return **encrypted;
}

core::Result<std::string> PrimaryIPOf(const std::vector<platform::NetInterface>& interfaces) {
  for (const auto& ni : interfaces) {
    if (!ni.up) continue;
    for (const auto& ip : ni.addresses) {
      auto v4 = AsIPv4(ip);
      // The whole 127.x.x.x block is loopback. The test runs on the converted address, so mapped
      // loopback addresses are skipped as well.
      if (!v4 || (*v4)[0] == 127) continue;
      // fmt prints uint8_t as a number, not as a character.
      return fmt::format("{}.{}.{}.{}", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
    }
  }
  // Also reached when the interfaces that are up have only IPv6 or loopback addresses.
  return core::Fail("No valid net address");
}

core::Result<std::string> Manager::PrimaryIP() const {
  auto interfaces = platform::ListNetInterfaces();
  if (!interfaces) {
    auto listed = core::Wrapf(interfaces.error(), "Failed to get Primary IP, {}", interfaces.error());
    return core::Fail(core::Wrapf(listed, "Failed to get Primary IP, {}", listed));
  }
  return PrimaryIPOf(*interfaces);
}

core::Result<std::string> Manager::GetSystemVolumeUuid() const { return platform::SystemVolumeId(LogSkipped); }

// One failed fact does not stop the others, as each Result is stored unchecked. The initializers
// must keep the order in which SystemFacts declares its fields, or this does not compile.
SystemFacts Manager::Collect() const {
  return SystemFacts{
      .Platform = Platform(),
      .Hostname = Hostname(),
      .Cpu = CpuInfo(),
      .Memory = Memory(),
      .HwId = HwIdInfo(),
      .Os = OsInfo(),
      .Uptime = Uptime(),
      .Storage = StorageInfo(),
      .DiskEncrypted = IsDiskEncrypted(),
      .PrimaryIP = PrimaryIP(),
  };
}

core::Result<std::string> GetSystemVolumeUuid() { return Manager().GetSystemVolumeUuid(); }

}  // namespace sysfacts
