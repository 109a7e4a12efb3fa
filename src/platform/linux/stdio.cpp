#include "platform/stdio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/file.hpp"

namespace platform {

core::Status RedirectStdErr(const std::filesystem::path& path, unsigned perm) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(perm));
  if (fd < 0) return core::Fail(SystemError("open", path, errno));
  // dup2 clears close-on-exec on descriptor 2, so child processes inherit it like any stderr.
  int rc;
  do {
    rc = ::dup2(fd, 2);
  } while (rc < 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (rc < 0) return core::Fail(SystemError("dup2", path, err));
  return {};
}

LocalZone LocalZoneAt(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t truncates toward zero; the zone of the containing second is what counts.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  std::tm tm{};
  if (::localtime_r(&secs, &tm) == nullptr) return {};
  return LocalZone{static_cast<int>(tm.tm_gmtoff), tm.tm_zone != nullptr ? tm.tm_zone : ""};
}

}  // namespace platform
