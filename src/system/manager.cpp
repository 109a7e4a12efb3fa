#include "system/manager.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "system/block_device.hpp"
#include "system/log.hpp"
#include "system/parsers.hpp"

namespace sysfacts {
namespace {

namespace fs = std::filesystem;

// A file that must exist: a missing one is an error like any other read failure.
core::Result<std::string> ReadRequired(const fs::path& path) {
  auto text = platform::ReadSourceFile(path);
  if (!text) return core::Fail(text.error());
  if (!*text) return core::Fail(core::Errorf("open {}: No such file or directory", path.string()));
  return std::move(**text);
}

bool IsCpuFolder(const std::string& name) {
  return name.size() > 3 && name.starts_with("cpu") &&
         std::all_of(name.begin() + 3, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

std::optional<std::vector<uint8_t>> AsIPv4(const std::vector<uint8_t>& ip) {
  if (ip.size() == 4) return ip;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kMapped)) return std::vector<uint8_t>(ip.begin() + 12, ip.end());
  return std::nullopt;
}

}  // namespace

core::Result<std::string> Manager::Hostname() const {
  auto text = ReadRequired(roots_.procfs / "sys" / "kernel" / "hostname");
  if (!text) return core::Fail(text.error());
  while (!text->empty() && std::isspace(static_cast<unsigned char>(text->back()))) text->pop_back();
  if (text->empty()) return core::Fail("empty host name");
  return text;
}

std::string Manager::Platform() const { return "Linux"; }

core::Result<cpuInfo> Manager::CpuInfo() const {
  std::string name;
  if (auto text = ReadRequired(roots_.procfs / "cpuinfo"); !text) {
    LOG_WARN(Log(), "open CentralProcessor: {}", text.error());
  } else if (auto model = CpuModelName(*text); !model) {
    LOG_WARN(Log(), "get ProcessorNameString: {}", "no model name in cpuinfo");
  } else {
    name = std::move(*model);
  }

  // Each online processor's topology names the processors that share its core.
  std::vector<std::string> siblings;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(roots_.sysfs / "devices" / "system" / "cpu", ec)) {
    if (!IsCpuFolder(e.path().filename().string())) continue;
    for (const char* file : {"topology/thread_siblings_list", "topology/core_cpus_list"}) {
      auto list = platform::ReadSourceFile(e.path() / file);
      if (!list) return core::Fail(list.error());
      if (*list) {
        siblings.push_back(std::move(**list));
        break;
      }
    }
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return core::Fail(core::Errorf("no cpu info ({})", ec.message()));
  auto counts = CountCores(siblings);
  if (!counts) return core::Fail(counts.error());
  counts->Name = std::move(name);
  return counts;
}

core::Result<osInfo> Manager::OsInfo() const {
  auto text = platform::ReadSourceFile(roots_.etc / "os-release");
  if (!text) return core::Fail(text.error());
  if (!*text) {
    LOG_ERROR(Log(), "OsInfo: no data");
    return osInfo{};
  }
  return OsInfoFromRelease(ParseOsRelease(**text));
}

core::Result<uint64_t> Manager::Memory() const {
  auto text = ReadRequired(roots_.procfs / "meminfo");
  if (!text) {
    LOG_ERROR(Log(), "GlobalMemoryStatusEx: {}", text.error());
    return core::Fail(text.error());
  }
  auto total = MemTotalBytes(*text);
  if (!total) {
    auto err = core::Error("no MemTotal in meminfo");
    LOG_ERROR(Log(), "GlobalMemoryStatusEx: {}", err);
    return core::Fail(err);
  }
  return *total;
}

core::Result<std::optional<smbios::rawSMBIOSData>> Manager::ReadSMBIOS() const {
  auto dir = roots_.sysfs / "firmware" / "dmi" / "tables";
  auto table = platform::ReadSourceFile(dir / "DMI");
  if (!table) return core::Fail(table.error());
  if (!*table) return std::optional<smbios::rawSMBIOSData>();
  auto entry = ReadRequired(dir / "smbios_entry_point");
  if (!entry) return core::Fail(entry.error());
  auto version = smbios::ParseEntryPoint(*entry);
  if (!version) return core::Fail(version.error());
  return std::optional<smbios::rawSMBIOSData>(smbios::rawSMBIOSData{version->major, version->minor, std::move(**table)});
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

core::Result<uint64_t> Manager::Uptime() const {
  auto text = ReadRequired(roots_.procfs / "stat");
  if (!text) return core::Fail(text.error());
  auto boot = BootTime(*text);
  if (!boot) return core::Fail("no boot time in stat");
  return *boot;
}

core::Result<storageInfo> Manager::StorageInfo() const {
  fs::path mount(kSystemMountPoint);
  auto space = platform::GetVolumeSpace(mount);
  if (!space) {
    LOG_ERROR(Log(), "GetDiskFreeSpaceEx '{}'", mount.string());
    return storageInfo{};
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = std::min(space->total, kMax);
  uint64_t used = space->total - std::min(space->free, space->total);
  return storageInfo{static_cast<int64_t>(total), static_cast<int64_t>(std::min(used, kMax))};
}

core::Result<bool> Manager::IsDiskEncrypted() const {
  auto vol = FindSystemVolume(roots_);
  if (!vol) return core::Fail(vol.error());
  if (!vol->block) {
    LOG_INFO(Log(), "IsDiskEncrypted: no data");
    return false;
  }
  return IsEncryptedStack(*vol->block);
}

core::Result<std::string> PrimaryIPOf(const std::vector<platform::NetInterface>& interfaces) {
  for (const auto& ni : interfaces) {
    if (!ni.up) continue;
    for (const auto& ip : ni.addresses) {
      auto v4 = AsIPv4(ip);
      if (!v4 || (*v4)[0] == 127) continue;
      return fmt::format("{}.{}.{}.{}", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
    }
  }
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

core::Result<std::string> Manager::GetSystemVolumeUuid() const {
  auto vol = FindSystemVolume(roots_);
  if (!vol) return core::Fail(core::Wrapf(vol.error(), "enumVolume '{}'", vol.error()));
  if (vol->block) {
    auto node = DeviceNode(roots_, *vol->block);
    if (!node) return core::Fail(node.error());
    auto uuid = platform::ProbeFilesystemUuid(*node);
    if (!uuid) return core::Fail(uuid.error());
    if (!uuid->empty()) return uuid;
  }
  return core::Fail(core::Errorf("Cannot find system volume '{}'", kSystemMountPoint));
}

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
