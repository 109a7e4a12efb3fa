/*
 * Fetches raw facts from the running system through file reads, statvfs, getifaddrs, stat and
 * libblkid. Folder roots come from the environment or from the defaults of SourceRoots, and
 * callers build their paths from them. ReadSourceFile and BlockDeviceNumber treat a path that does
 * not exist as an empty answer, so an error from them means a real failure.
 */
#include "platform/linux/system_sources.hpp"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/file.hpp"

namespace platform {
namespace {

std::filesystem::path RootFromEnv(const char* name, const std::filesystem::path& def) {
  const char* v = std::getenv(name);
  // A variable set to an empty text counts as unset.
  return v != nullptr && *v != '\0' ? std::filesystem::path(v) : def;
}

}  // namespace

SourceRoots DefaultSourceRoots() {
  SourceRoots defaults;
  return SourceRoots{
      .sysfs = RootFromEnv("ORBIX_SYSFS_ROOT", defaults.sysfs),
      .procfs = RootFromEnv("ORBIX_PROCFS_ROOT", defaults.procfs),
      .etc = RootFromEnv("ORBIX_ETC_ROOT", defaults.etc),
      .dev = RootFromEnv("ORBIX_DEV_ROOT", defaults.dev),
  };
}

core::Result<std::optional<std::string>> ReadSourceFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist either.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return core::Fail(SystemError("open", path, errno));
  }
  // Kernel information files report a size that says nothing of their content: read to the end.
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int code = errno;
      ::close(fd);
      return core::Fail(SystemError("read", path, code));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

core::Result<VolumeSpace> GetVolumeSpace(const std::filesystem::path& mountPoint) {
  struct statvfs st {};
  if (::statvfs(mountPoint.c_str(), &st) != 0) return core::Fail(SystemError("statvfs", mountPoint, errno));
  // statvfs counts blocks in units of f_frsize, not f_bsize. The cast makes the product 64 bits
  // wide. f_bfree includes the blocks reserved for privileged users, so free can exceed what an
  // ordinary user may fill.
  return VolumeSpace{.total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize,
                     .free = static_cast<uint64_t>(st.f_bfree) * st.f_frsize};
}

core::Result<std::vector<NetInterface>> ListNetInterfaces() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return core::Fail(core::Errorf("getifaddrs: {}", std::strerror(errno)));
  std::unique_ptr<struct ifaddrs, void (*)(struct ifaddrs*)> guard(list, ::freeifaddrs);

  std::vector<NetInterface> out;
  for (const struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    // getifaddrs gives one entry per address, so an interface can appear several times; entries
    // are merged by name.
    auto it = std::find_if(out.begin(), out.end(), [&](const NetInterface& i) { return i.name == a->ifa_name; });
    if (it == out.end()) {
      NetInterface ni;
      ni.name = a->ifa_name;
      ni.index = ::if_nametoindex(a->ifa_name);
      out.push_back(std::move(ni));
      // Taken anew after push_back, which may move the elements and invalidate the old iterator.
      it = out.end() - 1;
    }
    it->up = it->up || (a->ifa_flags & IFF_UP) != 0;
    it->loopback = it->loopback || (a->ifa_flags & IFF_LOOPBACK) != 0;
    // An entry without an address has already added its name and flags, so such an interface is
    // still listed.
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const struct sockaddr_in*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      it->addresses.emplace_back(b, b + 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const struct sockaddr_in6*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      // Addresses are kept as raw bytes in network order, and their length tells the family: 4 for
      // IPv4, 16 for IPv6.
      it->addresses.emplace_back(b, b + 16);
    }
  }
  // if_nametoindex gives 0 on failure, so an interface that vanished in between sorts first.
  std::stable_sort(out.begin(), out.end(), [](const NetInterface& x, const NetInterface& y) { return x.index < y.index; });
  return out;
}

core::Result<std::optional<std::string>> BlockDeviceNumber(const std::filesystem::path& node) {
  struct stat st {};
  if (::stat(node.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return core::Fail(SystemError("stat", node, errno));
  }
  if (!S_ISBLK(st.st_mode)) return std::optional<std::string>();
  // Written as in mountinfo, for example "259:3". A node that exists but is no block device gives
  // an empty result.
  return std::optional<std::string>(fmt::format("{}:{}", major(st.st_rdev), minor(st.st_rdev)));
}

core::Result<std::string> ProbeFilesystemUuid(const std::filesystem::path& device) {
  blkid_probe pr = ::blkid_new_probe_from_filename(device.c_str());
  if (pr == nullptr) {
    // EIO stands in when errno is 0, so that the failure does not read as success.
    int code = errno != 0 ? errno : EIO;
    return core::Fail(SystemError("blkid probe", device, code));
  }
  std::unique_ptr<std::remove_pointer_t<blkid_probe>, void (*)(blkid_probe)> guard(pr, ::blkid_free_probe);
  ::blkid_probe_enable_superblocks(pr, 1);
  ::blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
  int rc = ::blkid_do_safeprobe(pr);
  if (rc == 1) return std::string();  // no file system recognised
  if (rc < 0) return core::Fail(core::Errorf("blkid probe {}: {}", device.string(), rc == -2 ? "ambiguous file system" : "probe failed"));
  const char* uuid = nullptr;
  // A recognised file system without a UUID gives the same empty text as no file system. The value
  // belongs to the probe, so it is copied before the guard frees it.
  if (::blkid_probe_lookup_value(pr, "UUID", &uuid, nullptr) != 0 || uuid == nullptr) return std::string();
  return std::string(uuid);
}

}  // namespace platform
