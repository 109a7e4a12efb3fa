// The service wrapper under a real service control manager (Wine has one): a test service is
// this program started again in a service role, registered, started, asked and stopped through
// the manager; and the console form stopped by a console interrupt.
#include <windows.h>
#include <lm.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fakes/temp_dir.hpp"
#include "fakes/wait.hpp"
#include "platform/service_account.hpp"
#include "platform/service_host.hpp"
#include "platform/windows/acl.hpp"
#include "platform/windows/service_detect.hpp"
#include "windows_child.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using platform_test::Self;

std::wstring Quote(const std::wstring& s) { return L"\"" + s + L"\""; }

struct ScHandle {
  SC_HANDLE h = nullptr;
  ScHandle() = default;
  explicit ScHandle(SC_HANDLE handle) : h(handle) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (h != nullptr) CloseServiceHandle(h);
  }
};

// A service registered for the test and removed at its end (stopped first if still running).
class TestService {
 public:
  TestService(const std::string& role, const fs::path& dir) {
    name_ = L"orbix-test-svc-" + std::to_wstring(std::random_device{}() % 1000000);
    manager_.h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager_.h == nullptr) return;
    const std::wstring command = Quote(Self().wstring()) + L" --child " + Quote(fs::path(role).wstring()) + L" " +
                                 Quote(name_) + L" " + Quote(dir.wstring());
    service_.h = CreateServiceW(manager_.h, name_.c_str(), L"Orbix test service (a test's own)", SERVICE_ALL_ACCESS,
                                SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(),
                                nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  ~TestService() {
    if (service_.h == nullptr) return;
    SERVICE_STATUS s{};
    if (Status().dwCurrentState != SERVICE_STOPPED) {
      ControlService(service_.h, SERVICE_CONTROL_STOP, &s);
      WaitForState(SERVICE_STOPPED, 30s);
    }
    DeleteService(service_.h);
  }
  bool Made() const { return service_.h != nullptr; }
  SC_HANDLE Handle() const { return service_.h; }
  std::string Name() const { return fs::path(name_).string(); }

  SERVICE_STATUS_PROCESS Status() const {
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    QueryServiceStatusEx(service_.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s, &needed);
    return s;
  }
  // Polls the manager's view until the service is in state, at most limit.
  bool WaitForState(DWORD state, std::chrono::milliseconds limit) const {
    return fakes::WaitFor([&] { return Status().dwCurrentState == state; }, limit);
  }

 private:
  std::wstring name_;
  ScHandle manager_;
  ScHandle service_;
};

// What the service role wrote: each marker file, or "" when it is absent or not written yet.
std::string Marker(const fs::path& dir, const char* name) {
  return fs::exists(dir / name) ? fakes::ReadText(dir / name) : std::string();
}

TEST(WindowsService, TheTestProgramItselfWasNotStartedByTheServiceManager) {
  EXPECT_FALSE(platform::win::StartedByServiceManager());
}

TEST(WindowsService, ManagerStartsAsksAndStopsTheService) {
  fakes::TempDir dir;
  TestService service("service-role", dir.path());
  ASSERT_TRUE(service.Made()) << "CreateServiceW failed: " << GetLastError();

  ASSERT_TRUE(StartServiceW(service.Handle(), 0, nullptr)) << GetLastError();
  ASSERT_TRUE(service.WaitForState(SERVICE_RUNNING, 60s)) << "state " << service.Status().dwCurrentState;
  const auto running = service.Status();
  EXPECT_EQ(running.dwControlsAccepted, DWORD{SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN});
  EXPECT_EQ(running.dwServiceType & SERVICE_WIN32_OWN_PROCESS, DWORD{SERVICE_WIN32_OWN_PROCESS});
  // Start ran before the manager heard "running", in the service form, under the given name.
  EXPECT_EQ(Marker(dir.path(), "started"), "service form " + service.Name());
  EXPECT_EQ(Marker(dir.path(), "stopped"), "");

  SERVICE_STATUS asked{};
  ASSERT_TRUE(ControlService(service.Handle(), SERVICE_CONTROL_INTERROGATE, &asked)) << GetLastError();
  EXPECT_EQ(asked.dwCurrentState, DWORD{SERVICE_RUNNING});

  SERVICE_STATUS stopping{};
  ASSERT_TRUE(ControlService(service.Handle(), SERVICE_CONTROL_STOP, &stopping)) << GetLastError();
  EXPECT_TRUE(stopping.dwCurrentState == SERVICE_STOP_PENDING || stopping.dwCurrentState == SERVICE_STOPPED)
      << stopping.dwCurrentState;
  ASSERT_TRUE(service.WaitForState(SERVICE_STOPPED, 60s)) << "state " << service.Status().dwCurrentState;
  EXPECT_EQ(service.Status().dwWin32ExitCode, DWORD{NO_ERROR});
  EXPECT_EQ(Marker(dir.path(), "stopped"), "stopped");
  // The wrapper returned to the program after the stop, with no error.
  ASSERT_TRUE(fakes::WaitFor([&] { return !Marker(dir.path(), "returned").empty(); }, 60s));
  EXPECT_EQ(Marker(dir.path(), "returned"), "ok");
}

// A start or stop that fails ends the service with a service-specific exit code, and the
// wrapper hands the failure back to the program.
TEST(WindowsService, AFailedStartOrStopEndsTheServiceWithAnExitCode) {
  struct Case {
    const char* role;
    bool stopNeeded;
    const char* message;
  };
  const Case cases[] = {
      {"service-start-fails", false, "start refused by the test"},
      {"service-stop-fails", true, "stop refused by the test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    fakes::TempDir dir;
    TestService service(c.role, dir.path());
    ASSERT_TRUE(service.Made()) << GetLastError();
    // A service whose start fails may already be gone when the start call returns.
    StartServiceW(service.Handle(), 0, nullptr);
    if (c.stopNeeded) {
      ASSERT_TRUE(service.WaitForState(SERVICE_RUNNING, 60s)) << "state " << service.Status().dwCurrentState;
      SERVICE_STATUS s{};
      ASSERT_TRUE(ControlService(service.Handle(), SERVICE_CONTROL_STOP, &s)) << GetLastError();
    }
    ASSERT_TRUE(service.WaitForState(SERVICE_STOPPED, 60s)) << "state " << service.Status().dwCurrentState;
    const auto stopped = service.Status();
    EXPECT_EQ(stopped.dwWin32ExitCode, DWORD{ERROR_SERVICE_SPECIFIC_ERROR});
    EXPECT_EQ(stopped.dwServiceSpecificExitCode, 1u);
    ASSERT_TRUE(fakes::WaitFor([&] { return !Marker(dir.path(), "returned").empty(); }, 60s));
    EXPECT_EQ(Marker(dir.path(), "returned"), c.message);
  }
}

// Started from a console, the wrapper runs in the foreground until a console interrupt. The
// role gets a console of its own; a helper process attaches to that console and sends the event
// to every process on it. Wine delivers Ctrl+C that way but refuses to generate Ctrl+Break for a
// whole console (Windows sends it to every process there): under Wine the helper's refusal is
// what is checked, and the role is ended by the test.
TEST(WindowsService, ConsoleFormStopsOnCtrlC_WineGeneratesNoCtrlBreakForAConsole) {
  const bool wine = platform::win::RunningUnderWine();
  for (const char* event : {"ctrl-c", "ctrl-break"}) {
    SCOPED_TRACE(event);
    const bool delivered = !(wine && std::string(event) == "ctrl-break");
    fakes::TempDir dir;
    std::wstring line = Quote(Self().wstring()) + L" --child console-role console " + Quote(dir.path().wstring());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr, nullptr, &si, &pi))
        << GetLastError();
    CloseHandle(pi.hThread);
    const bool started = fakes::WaitFor([&] { return !Marker(dir.path(), "started").empty(); }, 60s);
    DWORD sendCode = 99;
    if (started) {
      EXPECT_EQ(Marker(dir.path(), "started"), "console form");
      std::wstring send = Quote(Self().wstring()) + L" --child send-console-event " + std::to_wstring(pi.dwProcessId) +
                          L" " + fs::path(event).wstring();
      STARTUPINFOW ssi{};
      ssi.cb = sizeof ssi;
      PROCESS_INFORMATION spi{};
      ASSERT_TRUE(CreateProcessW(nullptr, send.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &ssi, &spi));
      CloseHandle(spi.hThread);
      EXPECT_EQ(WaitForSingleObject(spi.hProcess, 60'000), WAIT_OBJECT_0);
      GetExitCodeProcess(spi.hProcess, &sendCode);
      CloseHandle(spi.hProcess);
    }
    const bool ended = delivered && WaitForSingleObject(pi.hProcess, 60'000) == WAIT_OBJECT_0;
    if (!ended) TerminateProcess(pi.hProcess, 99);
    WaitForSingleObject(pi.hProcess, 60'000);
    CloseHandle(pi.hProcess);
    ASSERT_TRUE(started) << "the console role never started";
    if (!delivered) {
      EXPECT_EQ(sendCode, 31u) << "Wine generated Ctrl+Break for the console: this test can now check the stop";
      EXPECT_EQ(Marker(dir.path(), "stopped"), "");
      continue;
    }
    EXPECT_EQ(sendCode, 0u) << "the event could not be sent";
    ASSERT_TRUE(ended) << "the console interrupt did not stop it";
    EXPECT_EQ(Marker(dir.path(), "stopped"), "stopped");
    EXPECT_EQ(Marker(dir.path(), "returned"), "ok");
  }
}

// The service account is made once, as a normal account whose password never expires, and
// found the next time. Under Wine an account lives only in the process that made it, which is
// why this runs in one process, and Wine answers its flags and privilege level with 0.
TEST(WindowsServiceAccount, MadeWhenMissingAndFoundAfterwards_WineKeepsNoFlags) {
  const std::string name = "orbix-svc." + std::to_string(std::random_device{}() % 100000);
  const std::wstring wname = fs::path(name).wstring();
  auto made = platform::EnsureServiceAccount(name);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(made->created);
  EXPECT_EQ(made->where, "this computer's local accounts");
  USER_INFO_1* info = nullptr;
  ASSERT_EQ(NetUserGetInfo(nullptr, wname.c_str(), 1, reinterpret_cast<BYTE**>(&info)), DWORD{NERR_Success});
  if (platform::win::RunningUnderWine()) {
    EXPECT_EQ(info->usri1_flags, 0u) << "Wine keeps an account's flags now: check them";
  } else {
    EXPECT_EQ(info->usri1_flags & (UF_SCRIPT | UF_DONT_EXPIRE_PASSWD | UF_ACCOUNTDISABLE),
              DWORD{UF_SCRIPT | UF_DONT_EXPIRE_PASSWD});
    EXPECT_EQ(info->usri1_priv, DWORD{USER_PRIV_USER});
  }
  NetApiBufferFree(info);

  auto again = platform::EnsureServiceAccount(name);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(NetUserDel(nullptr, wname.c_str()), DWORD{NERR_Success});
}

}  // namespace

namespace platform_test {

// "service-role NAME DIR", "service-start-fails NAME DIR", "service-stop-fails NAME DIR",
// "console-role NAME DIR": the wrapper with start and stop callbacks that leave marker files in
// DIR; "send-console-event PID ctrl-c|ctrl-break" sends the event to PID's console.
int RunServiceRole(const std::vector<std::string>& args) {
  const std::string& role = args[0];
  if (role == "send-console-event" && args.size() == 3) {
    FreeConsole();
    if (!AttachConsole(static_cast<DWORD>(std::stoul(args[1])))) return 30;
    // This helper shares the console now and must not end by its own event.
    SetConsoleCtrlHandler(nullptr, TRUE);
    const DWORD event = args[2] == "ctrl-break" ? CTRL_BREAK_EVENT : CTRL_C_EVENT;
    return GenerateConsoleCtrlEvent(event, 0) ? 0 : 31;
  }
  if (args.size() != 3) return 2;
  const std::string name = args[1];
  const fs::path dir = args[2];
  const bool startFails = role == "service-start-fails";
  const bool stopFails = role == "service-stop-fails";
  if (!startFails && !stopFails && role != "service-role" && role != "console-role") return 2;
  const platform::ServiceConfig config{name, "Orbix test service", "a test's own service"};
  auto start = [&]() -> core::Status {
    if (startFails) return core::Fail("start refused by the test");
    fakes::WriteText(dir / "started", platform::win::StartedByServiceManager() ? "service form " + name : "console form");
    return {};
  };
  auto stop = [&]() -> core::Status {
    fakes::WriteText(dir / "stopped", "stopped");
    if (stopFails) return core::Fail("stop refused by the test");
    return {};
  };
  auto st = platform::RunService(config, start, stop);
  fakes::WriteText(dir / "returned", st ? std::string("ok") : st.error().Message());
  return 0;
}

}  // namespace platform_test
