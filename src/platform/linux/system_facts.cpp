// The machine's facts read from the kernel's information folders and the OS description, under
// the roots the environment sets.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/firmware_records.hpp"
#include "platform/linux/system_sources.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

// A file that must exist: a missing one is an error like any other read failure.
core::Result<std::string> ReadRequired(const fs::path& path) {
  auto text = ReadSourceFile(path);
  if (!text) return core::Fail(text.error());
  if (!*text) return core::Fail(core::Errorf("open {}: No such file or directory", path.string()));
  return std::move(**text);
}

// Accepts cpu0 and cpu17 but not cpufreq or cpuidle. The size check is needed because all_of is
// true for an empty range, which would let a bare "cpu" pass.
bool IsCpuFolder(const std::string& name) {
  return name.size() > 3 && name.starts_with("cpu") &&
         std::all_of(name.begin() + 3, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

std::string Trim(std::string_view s) {
  static constexpr std::string_view kSpace = " \t\r\n";
  size_t b = s.find_first_not_of(kSpace);
  // Text of nothing but white space has no first character to cut from, and npos must not reach
  // substr.
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

// "a4:c3:f0:11:22:33" as bytes; empty for a text that is no such address.
std::vector<uint8_t> HardwareAddressBytes(std::string_view text) {
  std::vector<uint8_t> out;
  while (!text.empty()) {
    size_t colon = text.find(':');
    auto pair = text.substr(0, colon);
    char* end = nullptr;
    std::string digits(pair);
    unsigned long v = std::strtoul(digits.c_str(), &end, 16);
    // One bad pair voids the whole address, so callers never get a partial one. strtoul stops at
    // the first character that is no hex digit, which leaves end short of the terminator for a
    // pair such as "g1".
    if (digits.empty() || digits.size() > 2 || *end != '\0') return {};
    out.push_back(static_cast<uint8_t>(v));
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  return out;
}

}  // namespace

std::string PlatformName() { return "Linux"; }

// The DMI file decides whether there is a table at all: without it the result is empty and no
// error. Once it exists the entry point must exist too, because the version is taken from there.
core::Result<std::optional<SmbiosTable>> ReadSmbiosTable() {
  auto dir = DefaultSourceRoots().sysfs / "firmware" / "dmi" / "tables";
  auto table = ReadSourceFile(dir / "DMI");
  if (!table) return core::Fail(table.error());
  if (!*table) return std::optional<SmbiosTable>();
  auto entry = ReadRequired(dir / "smbios_entry_point");
  if (!entry) return core::Fail(entry.error());
  auto version = ParseSmbiosEntryPoint(*entry);
  if (!version) return core::Fail(version.error());
  return std::optional<SmbiosTable>(SmbiosTable{version->major, version->minor, std::move(**table)});
}

core::Result<std::string> ProcessorName() {
  auto text = ReadRequired(DefaultSourceRoots().procfs / "cpuinfo");
  // Only a failed read is wrapped in kNoProcessorDescription; a readable cpuinfo without a model
  // name gives a plain error.
  if (!text) return core::Fail(core::Wrapf(kNoProcessorDescription, "{}", text.error()));
  auto model = CpuModelName(*text);
  if (!model) return core::Fail("no model name in cpuinfo");
  return std::move(*model);
}

core::Result<CoreCount> CountProcessorCores() {
  // Each online processor's topology names the processors that share its core.
  std::vector<std::string> siblings;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(DefaultSourceRoots().sysfs / "devices" / "system" / "cpu", ec)) {
    if (!IsCpuFolder(e.path().filename().string())) continue;
    // Both files list the same thing under an older and a newer name. The first one found is used,
    // so a processor adds at most one list, and none if it has neither file.
    for (const char* file : {"topology/thread_siblings_list", "topology/core_cpus_list"}) {
      auto list = ReadSourceFile(e.path() / file);
      if (!list) return core::Fail(list.error());
      if (*list) {
        siblings.push_back(std::move(**list));
        break;
      }
    }
  }
  // A missing cpu folder is let through here, because CountCores then fails on the empty list with
  // its own message.
  if (ec && ec != std::errc::no_such_file_or_directory) return core::Fail(core::Errorf("no cpu info ({})", ec.message()));
  return CountCores(siblings);
}

core::Result<uint64_t> TotalMemory() {
  auto text = ReadRequired(DefaultSourceRoots().procfs / "meminfo");
  if (!text) return core::Fail(text.error());
  auto total = MemTotalBytes(*text);
  if (!total) return core::Fail("no MemTotal in meminfo");
  return *total;
}

core::Result<uint64_t> BootTime() {
  auto text = ReadRequired(DefaultSourceRoots().procfs / "stat");
  if (!text) return core::Fail(text.error());
  auto boot = BootTimeOf(*text);
  // The value comes from the btime line, which the kernel gives in seconds since the Unix epoch.
  if (!boot) return core::Fail("no boot time in stat");
  return *boot;
}

core::Result<std::optional<OsDescription>> DescribeOs() {
  auto text = ReadSourceFile(DefaultSourceRoots().etc / "os-release");
  if (!text) return core::Fail(text.error());
  // A system without os-release is valid and gives an empty result; only a failed read is an
  // error.
  if (!*text) return std::optional<OsDescription>();
  return std::optional<OsDescription>(OsFromRelease(ParseOsRelease(**text)));
}

core::Result<std::string> ReadHostName() {
  auto text = ReadRequired(DefaultSourceRoots().procfs / "sys" / "kernel" / "hostname");
  if (!text) return core::Fail(text.error());
  while (!text->empty() && std::isspace(static_cast<unsigned char>(text->back()))) text->pop_back();
  // Checked after the trailing newline is stripped, so a file holding only white space counts as
  // having no name.
  if (text->empty()) return core::Fail("empty host name");
  return text;
}

core::Result<std::optional<VolumeSpace>> SystemVolumeSpace(const SkipNotes& notes) {
  fs::path mount(kSystemMountPoint);
  auto space = GetVolumeSpace(mount);
  // A failure here becomes a note and an empty result, so the caller can carry on without the
  // volume's figures.
  if (!space) {
    notes(fmt::format("GetDiskFreeSpaceEx '{}'", mount.string()));
    return std::optional<VolumeSpace>();
  }
  return std::optional<VolumeSpace>(*space);
}

core::Result<std::optional<bool>> SystemVolumeEncrypted() {
  auto vol = FindSystemVolume(DefaultSourceRoots());
  if (!vol) return core::Fail(vol.error());
  // Empty means that no block device stands behind the system mount, which is different from
  // false, a device whose stack is not encrypted.
  if (!vol->block) return std::optional<bool>();
  return std::optional<bool>(IsEncryptedStack(*vol->block));
}

core::Result<std::string> SystemVolumeId(const SkipNotes&) {
  auto roots = DefaultSourceRoots();
  auto vol = FindSystemVolume(roots);
  if (!vol) return core::Fail(core::Wrapf(vol.error(), "enumVolume '{}'", vol.error()));
  if (vol->block) {
    auto node = DeviceNode(roots, *vol->block);
    if (!node) return core::Fail(node.error());
    auto uuid = ProbeFilesystemUuid(*node);
    if (!uuid) return core::Fail(uuid.error());
    // An empty UUID means the probe recognised no file system or found no UUID in it. That case
    // falls through to the same error as a mount without a block device.
    if (!uuid->empty()) return uuid;
  }
  return core::Fail(core::Errorf("Cannot find system volume '{}'", kSystemMountPoint));
}

core::Result<std::vector<std::string>> VolumeDiskExtents(const fs::path& volume) {
  std::error_code ec;
  if (!fs::is_directory(volume, ec)) return core::Fail(core::Errorf("Cannot find disk {}", volume.string()));
  std::vector<std::string> out;
  // The order of UnderlyingDisks is kept, and SystemDiskSerial relies on it by taking the first
  // entry.
  for (const auto& disk : UnderlyingDisks(volume)) out.push_back(disk.string());
  return out;
}

core::Result<std::string> SystemDiskSerial() {
  auto vol = FindSystemVolume(DefaultSourceRoots());
  if (!vol) return core::Fail(vol.error());
  if (!vol->block) {
    // An anonymous device (overlay, tmpfs) is on no disk; a real one the kernel does not show is lost.
    const std::string& dev = vol->mount.device;
    // The device is major:minor text, and major 0 marks anonymous devices: 0:45 gives an empty
    // serial, 259:3 gives the error. An empty device text also gives an empty serial.
    if (!dev.empty() && !dev.starts_with("0:")) return core::Fail(core::Errorf("Cannot find disk {}", dev));
    return std::string();
  }
  auto disks = VolumeDiskExtents(*vol->block);
  if (!disks) return core::Fail(disks.error());
  if (disks->empty()) return core::Fail(core::Errorf("Cannot find disk {}", vol->mount.device));
  // A volume that spans several disks is represented by the first one alone.
  return DiskSerial(disks->front());
}

core::Result<std::vector<std::vector<uint8_t>>> AdapterHardwareAddresses() {
  auto dir = DefaultSourceRoots().sysfs / "class" / "net";
  std::error_code ec;
  std::vector<std::pair<long long, std::vector<uint8_t>>> found;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    auto address = ReadSourceFile(e.path() / "address");
    if (!address) return core::Fail(address.error());
    long long index = 0;
    // The index only serves the ordering, so failing to read it is no error: the interface keeps
    // index 0 and sorts ahead of those with a positive index.
    if (auto text = ReadSourceFile(e.path() / "ifindex"); text && *text) index = std::strtoll((*text)->c_str(), nullptr, 10);
    // An interface without a usable address still gets an entry, with an empty byte list, so
    // callers must expect empty elements.
    found.emplace_back(index, HardwareAddressBytes(Trim(address->value_or(""))));
  }
  if (ec) return core::Fail(core::Errorf("open {}: {}", dir.string(), ec.message()));
  // Folder order is unspecified, so sorting by interface index gives a repeatable result; entries
  // with equal indexes keep the order they were read in.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::vector<uint8_t>> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

}  // namespace platform
