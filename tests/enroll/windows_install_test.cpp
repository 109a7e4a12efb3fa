// The Windows install and uninstall scripts run by cmd.exe from a package folder, against the
// real service control manager (Wine has one): programs copied, the device enrolled, the
// service registered for an automatic start as LocalSystem with its names and started (the
// agent itself under the manager); an install over an installation; uninstall with and without
// the data folder.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/temp_dir.hpp"
#include "platform/windows/acl.hpp"
#include "fakes/windows_run.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

constexpr const wchar_t* kService = L"velkorn-service";
constexpr const char* kDisplayName = "Brennock Orbix Identity Agent Service";

struct ServiceView {
  bool exists = false;
  std::wstring binaryPath, displayName, account, description;
  DWORD startType = 0;
  DWORD state = 0;
};

ServiceView LookAtService() {
  ServiceView v;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return v;
  SC_HANDLE service = OpenServiceW(manager, kService, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
  if (service != nullptr) {
    v.exists = true;
    DWORD needed = 0;
    QueryServiceConfigW(service, nullptr, 0, &needed);
    std::vector<BYTE> buf(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (needed > 0 && QueryServiceConfigW(service, config, needed, &needed)) {
      v.binaryPath = config->lpBinaryPathName ? config->lpBinaryPathName : L"";
      v.displayName = config->lpDisplayName ? config->lpDisplayName : L"";
      v.account = config->lpServiceStartName ? config->lpServiceStartName : L"";
      v.startType = config->dwStartType;
    }
    needed = 0;
    QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
    std::vector<BYTE> desc(needed);
    if (needed > 0 && QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, desc.data(), needed, &needed)) {
      auto* d = reinterpret_cast<SERVICE_DESCRIPTIONW*>(desc.data());
      v.description = d->lpDescription ? d->lpDescription : L"";
    }
    SERVICE_STATUS_PROCESS status{};
    if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status, &needed))
      v.state = status.dwCurrentState;
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return v;
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class WindowsInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (LookAtService().exists) GTEST_SKIP() << "this machine has a service named velkorn-service already";
    fs::create_directories(package_);
    for (const fs::path& f : {fs::path(PACKAGING_DIR) / "install.cmd", fs::path(PACKAGING_DIR) / "uninstall.cmd",
                              fs::path(AGENT_PATH), fs::path(ENROLL_PATH)}) {
      fs::copy_file(f, package_ / f.filename());
    }
  }
  void TearDown() override {
    // Whatever a failed step left behind goes.
    if (LookAtService().exists) Script("uninstall.cmd", {});
  }

  fakes::ProgramRun Script(const std::string& script, const std::vector<std::string>& args) {
    // cmd /s /c "..." takes the text between the outer quotes as it stands, and a batch file
    // receives each argument with its quotes.
    const auto quoted = [](const std::string& text) { return L"\"" + fs::path(text).wstring() + L"\""; };
    std::wstring line = L"cmd.exe /d /s /c \"" + quoted((package_ / script).string());
    for (const auto& a : args) line += L" " + quoted(a);
    line += L"\"";
    auto run = fakes::RunCommandLine(
        line, {"ORBIX_INSTALL_DIR=" + programs_.string(), "ORBIX_PROGRAMDATA=" + (tmp_ / "pd").string()}, 180s);
    if (!run) {
      ADD_FAILURE() << script << ": " << run.error().Message();
      return {};
    }
    return *run;
  }
  fs::path D() const { return tmp_ / "pd" / "Brennock" / "OrbixIdentityAgent"; }

  fakes::TempDir tmp_;
  fs::path package_ = tmp_ / "package";
  // Program folders have spaces in their names.
  fs::path programs_ = tmp_ / "Program Files" / "Brennock" / "OrbixIdentityAgent";
};

TEST_F(WindowsInstall, InstallRegistersAndStartsTheServiceAndUninstallRemovesIt) {
  auto usage = Script("install.cmd", {});
  EXPECT_EQ(usage.exitCode, 64) << usage.output;

  auto first = Script("install.cmd", {"--tenant", "acme", "--domain", "127.0.0.1:9"});
  ASSERT_EQ(first.exitCode, 0) << first.output;
  EXPECT_THAT(first.output, HasSubstr("no service velkorn-service yet"));
  EXPECT_THAT(first.output, HasSubstr("registered and started"));
  for (const char* f : {"orbix-agent.exe", "orbix-enroll.exe"}) EXPECT_TRUE(fs::exists(programs_ / f)) << f;
  EXPECT_EQ(fakes::ReadText(D() / "tenant"), "acme");
  EXPECT_EQ(fakes::ReadText(D() / "device_status"), "newly_installed");

  auto service = LookAtService();
  ASSERT_TRUE(service.exists);
  EXPECT_EQ(service.binaryPath, L"\"" + (programs_ / "orbix-agent.exe").wstring() + L"\"");
  EXPECT_EQ(service.startType, DWORD{SERVICE_AUTO_START});
  EXPECT_EQ(service.account, L"LocalSystem");
  EXPECT_EQ(service.displayName, fs::path(kDisplayName).wstring());
  EXPECT_EQ(service.description, fs::path(kDisplayName).wstring());
  // The agent itself runs under the manager.
  EXPECT_TRUE(WaitUntil([] { return LookAtService().state == SERVICE_RUNNING; }, 60s)) << LookAtService().state;

  // Over an installation: the running service is stopped for the copy, the enrolment is kept,
  // the registration is updated (Wine's sc.exe has no "config": there it is made anew), and the
  // service runs again.
  auto second = Script("install.cmd", {"--tenant", "other", "--domain", "127.0.0.1:9"});
  ASSERT_EQ(second.exitCode, 0) << second.output;
  EXPECT_THAT(second.output, HasSubstr("service velkorn-service stopped"));
  EXPECT_THAT(second.output, HasSubstr("kept the enrolment already there"));
  EXPECT_THAT(second.output, HasSubstr(platform::win::RunningUnderWine() ? "replaced the existing registration"
                                                                         : "updated the existing registration"));
  EXPECT_EQ(LookAtService().binaryPath, service.binaryPath);
  EXPECT_EQ(LookAtService().startType, DWORD{SERVICE_AUTO_START});
  EXPECT_EQ(fakes::ReadText(D() / "tenant"), "acme");
  EXPECT_TRUE(WaitUntil([] { return LookAtService().state == SERVICE_RUNNING; }, 60s)) << LookAtService().state;

  auto removed = Script("uninstall.cmd", {});
  ASSERT_EQ(removed.exitCode, 0) << removed.output;
  EXPECT_TRUE(WaitUntil([] { return !LookAtService().exists; }, 60s)) << "the service is still registered";
  EXPECT_FALSE(fs::exists(programs_));
  EXPECT_EQ(fakes::ReadText(D() / "tenant"), "acme") << "the data folder is kept unless asked";

  auto wiped = Script("uninstall.cmd", {"--remove-data"});
  ASSERT_EQ(wiped.exitCode, 0) << wiped.output;
  EXPECT_THAT(wiped.output, HasSubstr("no service velkorn-service"));
  EXPECT_FALSE(fs::exists(D()));
}

}  // namespace
