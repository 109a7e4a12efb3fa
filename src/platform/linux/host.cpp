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
