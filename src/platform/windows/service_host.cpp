#include "platform/service_host.hpp"

#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "platform/windows/win_text.hpp"

namespace platform {
namespace {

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

}  // namespace

// Console events reach the handler thread only; there is no signal mask to set.
void BlockStopSignals() {}

// Windows ends no process for a broken pipe or a file size limit.
void IgnoreWriteSignals() {}

core::Status RunService(const ServiceConfig&, const std::function<core::Status()>& start,
                        const std::function<core::Status()>& stop) {
  // In the foreground of a console: Ctrl+C or Ctrl+Break is the stop request. Running under
  // the service control manager comes with the service wrapper.
  {
    std::lock_guard lock(g_mu);
    g_stop = false;
  }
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

}  // namespace platform
