#include "platform/stdio.hpp"

#include <fcntl.h>  // the C runtime's _O_* flags for _open_osfhandle
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <ctime>

#include "platform/file.hpp"
#include "platform/windows/win_text.hpp"

namespace platform {

core::Status RedirectStdErr(const std::filesystem::path& path, unsigned) {
  HANDLE h = CreateFileW(path.wstring().c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return core::Fail(SystemError("open", path, static_cast<int>(GetLastError())));
  // The C runtime's descriptor 2 (what fprintf(stderr) and crash output use) and the
  // process's standard error handle (what child processes and the system use) both point here.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return core::Fail(core::Errorf("redirect standard error to {}: no descriptor", path.string()));
  }
  if (_dup2(fd, 2) != 0) {
    _close(fd);
    return core::Fail(core::Errorf("redirect standard error to {}: dup2 failed", path.string()));
  }
  _close(fd);
  if (!SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2))))
    return core::Fail(SystemError("SetStdHandle", path, static_cast<int>(GetLastError())));
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  return {};
}

LocalZone LocalZoneAt(std::chrono::system_clock::time_point t) {
  // The zone rules of the system's current zone, applied to t's own year.
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  ULARGE_INTEGER ft{};
  ft.QuadPart = static_cast<ULONGLONG>(secs + 11644473600LL) * 10000000ULL;
  FILETIME utc{ft.LowPart, ft.HighPart};
  SYSTEMTIME utcSys{}, localSys{};
  if (!FileTimeToSystemTime(&utc, &utcSys)) return {};
  DYNAMIC_TIME_ZONE_INFORMATION dtz{};
  DWORD zoneId = GetDynamicTimeZoneInformation(&dtz);
  TIME_ZONE_INFORMATION tz{};
  if (!GetTimeZoneInformationForYear(utcSys.wYear, &dtz, &tz)) return {};
  if (!SystemTimeToTzSpecificLocalTime(&tz, &utcSys, &localSys)) return {};
  FILETIME localFt{};
  if (!SystemTimeToFileTime(&localSys, &localFt)) return {};
  ULARGE_INTEGER l{};
  l.LowPart = localFt.dwLowDateTime;
  l.HighPart = localFt.dwHighDateTime;
  const long long offset = (static_cast<long long>(l.QuadPart) - static_cast<long long>(ft.QuadPart)) / 10000000LL;
  (void)zoneId;
  // Windows names zones by long names ("W. Europe Daylight Time"); their capitals stand in
  // for the abbreviation ("WEDT").
  const bool daylight = offset != -static_cast<long long>(tz.Bias) * 60;
  std::string abbreviation;
  for (const wchar_t* c = daylight ? tz.DaylightName : tz.StandardName; *c != L'\0'; ++c) {
    if (*c >= L'A' && *c <= L'Z') abbreviation += static_cast<char>(*c);
  }
  return LocalZone{static_cast<int>(offset), abbreviation};
}

}  // namespace platform
