#include "platform/service_host.hpp"

#include <windows.h>
#include <tlhelp32.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/windows/handle.hpp"
#include "platform/windows/service_detect.hpp"
#include "platform/windows/win_text.hpp"

namespace platform {
namespace win {

namespace {

std::optional<ULONGLONG> CreationTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  return (ULONGLONG{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

}  // namespace

// The service control manager (services.exe) is the parent of every service process it starts,
// on Windows and under Wine alike; a console start has a shell or nothing as parent. Wine runs
// services in the interactive session, so "session 0 without a console" would not tell them
// apart there.
bool StartedByServiceManager() {
  OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  HANDLE snap = snapshot.get();
  if (snap == INVALID_HANDLE_VALUE) return false;
  const DWORD self = GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  if (parent == 0) return false;
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry)) {
    if (entry.th32ProcessID != parent) continue;
    if (CompareStringOrdinal(entry.szExeFile, -1, L"services.exe", -1, TRUE) != CSTR_EQUAL) return false;
    // A parent that ended leaves its number free for another process: one created after this
    // process cannot be its parent.
    OwnedHandle p(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent));
    if (p == nullptr) return true;
    const auto parentCreated = CreationTime(p.get());
    const auto selfCreated = CreationTime(GetCurrentProcess());
    return !parentCreated || !selfCreated || *parentCreated <= *selfCreated;
  }
  return false;
}

}  // namespace win

namespace {

// ---- the console form ----

std::mutex g_mu;
std::condition_variable g_cv;
bool g_stop = false;

BOOL WINAPI OnConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::lock_guard lock(g_mu);
      g_stop = true;
      g_cv.notify_all();
      return TRUE;
    }
    default: return FALSE;
  }
}

core::Status RunInConsole(const std::function<core::Status()>& start, const std::function<core::Status()>& stop) {
  {
    std::lock_guard lock(g_mu);
    g_stop = false;
  }
  // A process started in a new process group, or by a parent that ignored Ctrl+C, inherits
  // "ignore Ctrl+C"; the foreground agent stops on it all the same.
  SetConsoleCtrlHandler(nullptr, FALSE);
  if (!SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) return core::Fail(win::CallError("SetConsoleCtrlHandler", GetLastError()));
  if (auto st = start(); !st) {
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    return st;
  }
  {
    std::unique_lock lock(g_mu);
    g_cv.wait(lock, [] { return g_stop; });
  }
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  return stop();
}

// ---- the service form ----

// How long the manager is told to wait for the next report while starting or stopping: start
// only launches the body's thread, stop waits at most 5 s for the threads.
constexpr DWORD kStartHintMs = 10'000;
constexpr DWORD kStopHintMs = 15'000;
// The exit code reported with SERVICE_STOPPED when start or stop failed.
constexpr DWORD kFailedExitCode = 1;

// What the service's main function needs; the manager's callbacks take no context of ours.
struct ServiceRun {
  std::wstring name;
  const std::function<core::Status()>* start = nullptr;
  const std::function<core::Status()>* stop = nullptr;
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool stopRequested = false;
  SERVICE_STATUS status{};
  core::Status result;
  core::Status registerFailure;
};

ServiceRun* g_run = nullptr;

// Called with run.mu held.
void SetState(ServiceRun& run, DWORD state, DWORD hintMs = 0) {
  run.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  run.status.dwCurrentState = state;
  run.status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  run.status.dwCheckPoint = pending ? run.status.dwCheckPoint + 1 : 0;
  run.status.dwWaitHint = pending ? hintMs : 0;
}

// Called with run.mu held.
void Report(ServiceRun& run, DWORD state, DWORD hintMs = 0) {
  SetState(run, state, hintMs);
  SetServiceStatus(run.handle, &run.status);
}

// The service's last act: once the manager hears "stopped" the dispatcher may return and the
// program end, so run (and its mutex) may be gone at once. The report goes out from copies,
// after the lock is let go, and nothing of run is touched after it.
void ReportStopped(std::unique_lock<std::mutex> lock, ServiceRun& run, bool failed) {
  run.status.dwWin32ExitCode = failed ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
  run.status.dwServiceSpecificExitCode = failed ? kFailedExitCode : 0;
  SetState(run, SERVICE_STOPPED);
  SERVICE_STATUS last = run.status;
  const SERVICE_STATUS_HANDLE handle = run.handle;
  lock.unlock();
  SetServiceStatus(handle, &last);
}

DWORD WINAPI OnControl(DWORD control, DWORD, void*, void* context) {
  auto& run = *static_cast<ServiceRun*>(context);
  std::lock_guard lock(run.mu);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      if (!run.stopRequested && run.status.dwCurrentState == SERVICE_RUNNING) {
        run.stopRequested = true;
        Report(run, SERVICE_STOP_PENDING, kStopHintMs);
        run.cv.notify_all();
      }
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      // The current state once more.
      SetServiceStatus(run.handle, &run.status);
      return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, wchar_t**) {
  ServiceRun& run = *g_run;
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(run.name.c_str(), OnControl, &run);
  if (handle == nullptr) {
    const DWORD code = GetLastError();
    std::lock_guard lock(run.mu);
    run.registerFailure = core::Fail(win::CallError("RegisterServiceCtrlHandlerExW", code));
    return;
  }
  {
    std::lock_guard lock(run.mu);
    run.handle = handle;
    Report(run, SERVICE_START_PENDING, kStartHintMs);
  }
  if (auto st = (*run.start)(); !st) {
    std::unique_lock lock(run.mu);
    run.result = st;
    ReportStopped(std::move(lock), run, true);
    return;
  }
  {
    std::unique_lock lock(run.mu);
    Report(run, SERVICE_RUNNING);
    run.cv.wait(lock, [&] { return run.stopRequested; });
  }
  // The manager keeps waiting while the checkpoint moves; stop itself is bounded.
  auto st = (*run.stop)();
  std::unique_lock lock(run.mu);
  run.result = st;
  ReportStopped(std::move(lock), run, !st);
}

core::Status RunAsService(const ServiceConfig& config, const std::function<core::Status()>& start,
                          const std::function<core::Status()>& stop) {
  ServiceRun run;
  run.name = win::Wide(config.name);
  run.start = &start;
  run.stop = &stop;
  g_run = &run;
  SERVICE_TABLE_ENTRYW table[] = {{run.name.data(), ServiceMain}, {nullptr, nullptr}};
  // Returns once the service reported SERVICE_STOPPED.
  const BOOL ok = StartServiceCtrlDispatcherW(table);
  const DWORD err = GetLastError();
  g_run = nullptr;
  if (!ok) return core::Fail(win::CallError("StartServiceCtrlDispatcherW", err));
  // The service's thread let go of the lock before its last report.
  std::lock_guard lock(run.mu);
  if (!run.registerFailure) return run.registerFailure;
  return run.result;
}

}  // namespace

// Console events reach the handler thread only; there is no signal mask to set.
void BlockStopSignals() {}

// Windows ends no process for a broken pipe or a file size limit.
void IgnoreWriteSignals() {}

core::Status RunService(const ServiceConfig& config, const std::function<core::Status()>& start,
                        const std::function<core::Status()>& stop) {
  // Which form applies is decided before the dispatcher is called: outside the service control
  // manager the dispatcher fails only after a long wait (10 s under Wine).
  if (win::StartedByServiceManager()) return RunAsService(config, start, stop);
  return RunInConsole(start, stop);
}

}  // namespace platform
