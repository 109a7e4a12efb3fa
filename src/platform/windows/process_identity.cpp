/*
 * Gives the current process id and the creation time of a running process, so that a pid used
 * again by a later process can be told from the first.
 */
#include "platform/process_identity.hpp"

#include <windows.h>

#include "platform/windows/handle.hpp"

namespace platform {

std::int64_t CurrentProcessId() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

std::optional<std::uint64_t> ProcessStartStamp(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  win::OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process) return std::nullopt;
  DWORD code = 0;
  // An exited process can still be opened while somebody holds a handle to it.
  if (!GetExitCodeProcess(process.get(), &code) || code != STILL_ACTIVE) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return std::nullopt;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace platform
