/*
 * Finds the block device behind the system mount point and describes the hardware under it.
 * FindSystemVolume reads the mount table and turns the mount's device number into a canonical
 * sysfs folder. That folder is what the stack functions start from: they follow the "slaves" links
 * down through layers such as device mapper or RAID, either to collect the physical disks or to
 * look for an encrypted layer. DeviceNode and DiskSerial then read the attributes of a single
 * sysfs folder. The functions share no state.
 */
#include "platform/linux/system_sources.hpp"

#include <algorithm>


namespace platform {
namespace {

namespace fs = std::filesystem;

// Deep enough for any real device stack; stops a looping fixture.
constexpr int kMaxStackDepth = 16;

// A file that can't be read and one that doesn't exist both come back as an empty string, so
// callers can't tell them apart.
std::string ReadOrEmpty(const fs::path& p) {
  auto r = ReadSourceFile(p);
  return r && *r ? **r : std::string();
}

std::string TrimSpace(std::string_view s) {
  // The length is given because the set contains a NUL, at which a plain literal would end.
  static constexpr std::string_view kSpace(" \t\r\n\0", 5);
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

std::vector<fs::path> Members(const fs::path& block) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(block / "slaves", ec)) {
    auto target = fs::canonical(e.path(), ec);
    if (!ec) out.push_back(target);
  }
  // Directory order isn't fixed, so sorting keeps the resulting disk order stable between runs.
  std::sort(out.begin(), out.end());
  return out;
}

void CollectDisks(const fs::path& block, int depth, std::vector<fs::path>& out) {
  if (depth > kMaxStackDepth) return;
  auto members = Members(block);
  if (members.empty()) {
    std::error_code ec;
    // A partition's folder lies inside its disk's folder, so .../sda/sda2 becomes .../sda. This
    // needs the resolved path, not the link under dev/block.
    fs::path disk = fs::exists(block / "partition", ec) ? block.parent_path() : block;
    // Two members on the same disk, such as sda1 and sda2, count once.
    if (std::find(out.begin(), out.end(), disk) == out.end()) out.push_back(disk);
    return;
  }
  for (const auto& m : members) CollectDisks(m, depth + 1, out);
}

// One encrypted layer on one branch is enough for true, even if other members of the stack are
// plain.
bool Encrypted(const fs::path& block, int depth) {
  if (depth > kMaxStackDepth) return false;
  if (ReadOrEmpty(block / "dm" / "uuid").starts_with("CRYPT-")) return true;
  auto members = Members(block);
  return std::any_of(members.begin(), members.end(), [&](const fs::path& m) { return Encrypted(m, depth + 1); });
}

std::optional<fs::path> SysfsBlock(const SourceRoots& roots, const std::string& device) {
  std::error_code ec;
  auto p = fs::canonical(roots.sysfs / "dev" / "block" / device, ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace

core::Result<SystemVolume> FindSystemVolume(const SourceRoots& roots) {
  auto path = roots.procfs / "self" / "mountinfo";
  auto text = ReadSourceFile(path);
  if (!text) return core::Fail(text.error());
  if (!*text) return core::Fail(core::Errorf("open {}: No such file or directory", path.string()));
  auto mount = FindMount(**text, kSystemMountPoint);
  if (!mount) return SystemVolume{};

  SystemVolume vol{*mount, std::nullopt};
  // Major number 0 marks a mount without a block device of its own, so "8:2" can be looked up in
  // sysfs directly but "0:35" can't.
  if (!mount->device.starts_with("0:")) {
    vol.block = SysfsBlock(roots, mount->device);
  } else if (mount->source.starts_with("/dev/")) {
    // File systems such as btrfs show an anonymous device number; the source names the real one.
    auto number = BlockDeviceNumber(roots.dev / mount->source.substr(5));
    if (!number) return core::Fail(number.error());
    if (*number) vol.block = SysfsBlock(roots, **number);
  }
  return vol;
}

std::vector<fs::path> UnderlyingDisks(const fs::path& block) {
  std::vector<fs::path> out;
  CollectDisks(block, 0, out);
  return out;
}

bool IsEncryptedStack(const fs::path& block) { return Encrypted(block, 0); }

core::Result<fs::path> DeviceNode(const SourceRoots& roots, const fs::path& block) {
  auto uevent = ReadSourceFile(block / "uevent");
  if (!uevent) return core::Fail(uevent.error());
  std::string name;
  if (*uevent) {
    std::string_view text = **uevent;
    for (size_t pos = 0; pos < text.size();) {
      size_t nl = text.find('\n', pos);
      auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      if (line.starts_with("DEVNAME=")) name = std::string(line.substr(8));
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
  }
  // Without a DEVNAME line the name of the sysfs folder serves as the node name.
  if (name.empty()) name = block.filename().string();
  return roots.dev / name;
}

std::string DiskSerial(const fs::path& disk) {
  // NVMe and MMC report it on the controller, virtio on the disk itself.
  for (const char* file : {"device/serial", "serial"}) {
    auto text = ReadSourceFile(disk / file);
    if (text && *text) {
      auto s = TrimSpace(**text);
      if (!s.empty()) return s;
    }
  }
  // SCSI and ATA disks: the unit serial number page, a 4-byte header then the serial.
  auto page = ReadSourceFile(disk / "device" / "vpd_pg80");
  if (page && *page && (*page)->size() >= 4 && static_cast<uint8_t>((**page)[1]) == 0x80) {
    const std::string& b = **page;
    // The length is big-endian: bytes 00 14 mean 20 characters. If it claims more than the page
    // holds, substr stops at the end of the data.
    size_t len = static_cast<size_t>(static_cast<uint8_t>(b[2])) << 8 | static_cast<uint8_t>(b[3]);
    return TrimSpace(std::string_view(b).substr(4, len));
  }
  return "";
}

}  // namespace platform
