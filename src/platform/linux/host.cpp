/*
 * Reports facts about the Linux host: its name, its architecture under short names such as amd64,
 * and the base folder for shared data.
 */
#include "platform/host.hpp"

#include <unistd.h>

#include <climits>

namespace platform {

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace platform

#include <sys/utsname.h>

namespace platform {

std::string Architecture() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  std::string m = u.machine;
  if (m == "x86_64") return "amd64";
  // Tested before the "arm" prefix below, which would also match "arm64"; armv7l falls through to
  // that prefix and becomes "arm".
  if (m == "aarch64" || m == "arm64") return "arm64";
  if (m == "i386" || m == "i686") return "386";
  if (m.rfind("arm", 0) == 0) return "arm";
  return m;
}

}  // namespace platform

#include <cstdlib>

namespace platform {

core::Result<std::filesystem::path> CommonAppDataFolder() {
  const char* env = std::getenv("PROGRAMDATA");
  std::filesystem::path base = env != nullptr ? env : "/var/lib";
  if (base.empty()) return core::Fail("unable to find program data path");
  return base;
}

}  // namespace platform
