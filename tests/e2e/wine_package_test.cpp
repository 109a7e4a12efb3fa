// The Windows Installer package under Wine, used as an administrator and the cloud use it, in a
// fresh Wine prefix of its own: msiexec installs it (programs and service), orbix-enroll.exe
// enrols the device, the service control manager starts the service, the cloud approves it and
// a directory user signs in through the named pipe; then the cloud offers a package of a newer
// build, which the agent downloads, checks and installs with its own msiexec run (the installer
// stops the service, replaces the files and starts it again); the device is still enrolled and
// a sign-in works; msiexec /x removes programs and service and keeps the data folder.
// ORBIX_MSI and ORBIX_MSI_NEXT name the two packages (scripts/test-windows.sh makes them with
// scripts/package-windows.sh). Every process has a hard time limit; the prefix's Wine session
// is ended whatever happens.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>

#include "sandbox.hpp"
#include "wine.hpp"

namespace {

using e2e::Contains;
using e2e::wine::WinPath;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

void Step(const std::string& text) { e2e::wine::Step("wine msi", text); }

constexpr const char* kServiceKey = "HKLM\\System\\CurrentControlSet\\Services\\velkorn-service";
constexpr const char* kProductsKey = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr const char* kProgramFolder = "C:\\Program Files\\Brennock\\Orbix Identity Agent";

// "reg query" output: each key's values by name.
using RegKeys = std::map<std::string, std::map<std::string, std::string>>;
RegKeys ParseRegQuery(const std::string& text) {
  RegKeys keys;
  std::string key;
  std::istringstream in(text);
  static const std::regex value("^ {4}(.+?) {4}(REG_[A-Z_]+)(?: {4}(.*))?$");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch m;
    if (line.rfind("HKEY_", 0) == 0) {
      key = line;
      keys[key];
    } else if (!key.empty() && std::regex_match(line, m, value)) {
      keys[key][m[1]] = m[3];
    }
  }
  return keys;
}

// The package's build number and product version, from its name: orbix-agent-1.0.0-00204-x64.msi
// is build 00204, installed as product version 1.0.204.
struct PackageName {
  std::string build, productVersion;
};
PackageName ReadPackageName(const fs::path& msi) {
  static const std::regex name("orbix-agent-([0-9]+)\\.([0-9]+)\\.[0-9]+-([0-9]+)-x64\\.msi");
  std::smatch m;
  const std::string file = msi.filename().string();
  if (!std::regex_match(file, m, name)) return {};
  return {m[3], m.str(1) + "." + m.str(2) + "." + std::to_string(std::stoi(m[3]))};
}

class WinePackage : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [var, path] : {std::pair{"ORBIX_MSI", &msi_}, std::pair{"ORBIX_MSI_NEXT", &next_}}) {
      const char* value = std::getenv(var);
      ASSERT_TRUE(value != nullptr && fs::exists(value)) << var << " names a package made by scripts/package-windows.sh";
      *path = value;
    }
    ASSERT_FALSE(ReadPackageName(msi_).productVersion.empty()) << msi_;
    ASSERT_FALSE(ReadPackageName(next_).productVersion.empty()) << next_;
  }
  void TearDown() override {
    // Every program of the prefix (the service, an installer still running) ends with its session.
    fakes::Process end({"/usr/bin/wineserver", "-k"}, Env(), box_.Root() / "logs" / "wineserver-k.out");
    end.Wait(30s);
  }

  fs::path Prefix() const { return box_.Root() / "prefix"; }
  fs::path DriveC() const { return Prefix() / "drive_c"; }
  fs::path Programs() const { return DriveC() / "Program Files" / "Brennock" / "Orbix Identity Agent"; }
  fs::path D() const { return DriveC() / "ProgramData" / "Brennock" / "OrbixIdentityAgent"; }
  std::string AgentLog() const { return fakes::ReadText(D() / "log" / "service.log"); }
  std::string Installed(const char* program) const { return std::string(kProgramFolder) + "\\" + program; }

  std::vector<std::string> Env() const {
    auto env = e2e::wine::Environment(box_.Env(), Prefix());
    if (!serverAccount_.empty()) env.push_back("ORBIX_PIPE_SERVER_ACCOUNT=" + serverAccount_);
    return env;
  }
  e2e::RunResult Wine(const std::string& program, const std::vector<std::string>& args,
                      const std::optional<std::string>& input = std::nullopt, std::chrono::milliseconds limit = 180s) {
    return e2e::wine::Run(program, args, Env(), box_.Root() / "logs" / ("wine-" + std::to_string(++runs_) + ".out"),
                          input, limit);
  }
  RegKeys Query(const std::string& key, bool subkeys = false) {
    std::vector<std::string> args{"query", key};
    if (subkeys) args.push_back("/s");
    auto r = Wine("reg", args);
    return r.rc == 0 ? ParseRegQuery(r.out) : RegKeys{};
  }
  // The installed products of this name: product code (the key's last part) to version.
  std::map<std::string, std::string> InstalledProducts() {
    std::map<std::string, std::string> found;
    for (const auto& [key, values] : Query(kProductsKey, true)) {
      auto name = values.find("DisplayName");
      if (name == values.end() || name->second != "Orbix Identity Agent") continue;
      found[key.substr(key.rfind('\\') + 1)] = values.count("DisplayVersion") ? values.at("DisplayVersion") : "";
    }
    return found;
  }
  bool ServiceRunning() { return Contains(Wine("sc", {"query", "velkorn-service"}, std::nullopt, 60s).out, "RUNNING"); }
  bool Connected() { return Contains(box_.Admin({"connections"}).out, device_); }
  e2e::RunResult SignIn(const e2e::DirectoryUser& user) {
    return Wine(Installed("orbix-credclient.exe"), {"signin", "--user", user.username, "--password-stdin"},
                user.password + "\n");
  }

  e2e::Sandbox box_;
  fs::path msi_, next_;
  std::string device_;
  // The account the sign-in client expects of the pipe's server, once the test knows it.
  std::string serverAccount_;
  int runs_ = 0;
};

TEST_F(WinePackage, InstallEnrolSignInUpgradeByTheAgentAndRemoveKeepingTheData) {
  const e2e::DirectoryUser alice{"u-7-alice", "alice", "Corr3ct-horse", "Alice O'Brien-Smith"};
  const PackageName first = ReadPackageName(msi_), newer = ReadPackageName(next_);
  box_.StartCloud({alice});

  // A fresh prefix is a fresh PC. Services get the system environment, not the one of the
  // program that started them: the cloud's CA goes there, before the session that starts them.
  auto booted = Wine("wineboot", {"--init"});
  ASSERT_EQ(booted.rc, 0) << booted.out;
  for (const std::vector<std::string>& add :
       {std::vector<std::string>{"HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment", "/v",
                                 "SSL_CERT_FILE", "/t", "REG_SZ", "/d", WinPath(box_.Cloud() / "ca.pem")},
        // No debugger: a crash must not pass for a success.
        std::vector<std::string>{"HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug", "/v", "Debugger",
                                 "/t", "REG_SZ", "/d", ""}}) {
    std::vector<std::string> args{"add"};
    args.insert(args.end(), add.begin(), add.end());
    args.push_back("/f");
    auto r = Wine("reg", args);
    ASSERT_EQ(r.rc, 0) << r.out;
  }
  // The session wineboot began ends first (msiexec fails in it). Then the machine stays up while
  // its services run: without a lasting session Wine ends every process, services included, a
  // moment after the last program of the command line. Two minutes past the last command bound
  // what a test killed before its tear-down leaves behind.
  for (const char* arg : {"-k", "-w", "-p120"}) {
    fakes::Process server({"/usr/bin/wineserver", arg}, Env(), box_.Root() / "logs" / "wineserver.out");
    ASSERT_EQ(server.Wait(60s), 0) << "wineserver " << arg;
  }

  auto install = Wine("msiexec", {"/qn", "/i", WinPath(msi_), "/l*v", WinPath(box_.Root() / "logs" / "install.log")});
  ASSERT_EQ(install.rc, 0) << install.out << fakes::ReadText(box_.Root() / "logs" / "install.log");
  for (const char* f : {"orbix-agent.exe", "orbix-enroll.exe", "orbix-credclient.exe", "orbix-status.exe"}) {
    ASSERT_TRUE(fs::exists(Programs() / f)) << f;
  }
  auto products = InstalledProducts();
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(products.begin()->second, first.productVersion);
  // Enrolment makes the data folder, with its access list, not the package.
  EXPECT_FALSE(fs::exists(D())) << "the package made the data folder";
  Step("installed " + msi_.filename().string() + ": product " + products.begin()->first + " version " +
       products.begin()->second + ", 4 programs in " + kProgramFolder);

  auto services = Query(kServiceKey);
  ASSERT_EQ(services.size(), 1u) << "velkorn-service is not registered";
  auto service = services.begin()->second;
  EXPECT_TRUE(Contains(service["ImagePath"], Installed("orbix-agent.exe"))) << service["ImagePath"];
  EXPECT_EQ(service["ObjectName"], "LocalSystem");
  EXPECT_EQ(service["Start"], "0x2") << "automatic start";
  EXPECT_EQ(service["Type"], "0x10") << "a process of its own";
  EXPECT_EQ(service["DisplayName"], "Brennock Orbix Identity Agent Service");
  EXPECT_EQ(service["Description"], "Brennock Orbix Identity Agent Service");
  Step("service registered: velkorn-service \"" + service["DisplayName"] + "\", " + service["ObjectName"] +
       ", Start " + service["Start"] + ", ImagePath " + service["ImagePath"]);

  auto enrolled = Wine(Installed("orbix-enroll.exe"), {"--tenant", e2e::Sandbox::kTenant, "--domain",
                                                        "127.0.0.1:" + std::to_string(box_.Port()), "--status", "init",
                                                        "--cloud-state", WinPath(box_.Cloud())});
  ASSERT_EQ(enrolled.rc, 0) << enrolled.out;
  for (const auto& e : fs::directory_iterator(box_.Cloud() / "devices")) device_ = e.path().stem().string();
  ASSERT_FALSE(device_.empty()) << enrolled.out;
  ASSERT_TRUE(fs::exists(D() / "device_status")) << enrolled.out;
  // The service started by the installation found no enrolment and idles: a restart takes it up.
  for (const char* verb : {"stop", "start"}) {
    auto r = Wine("net", {verb, "velkorn-service"}, std::nullopt, 120s);
    ASSERT_EQ(r.rc, 0) << verb << ": " << r.out << AgentLog();
  }
  ASSERT_TRUE(fakes::WaitFor([&] { return Connected(); }, 120s)) << AgentLog();
  auto approved = box_.Admin({"set-status", "--device", device_, "--status", "updated", "--notify", "approve"});
  ASSERT_EQ(approved.rc, 0) << approved.out;
  ASSERT_TRUE(fakes::WaitFor([&] { return fakes::ReadText(D() / "device_status") == "approved"; }, 120s)) << AgentLog();
  e2e::RunResult refused;
  ASSERT_TRUE(fakes::WaitFor(
      [&] {
        refused = Wine(Installed("orbix-credclient.exe"), {"status"});
        serverAccount_ = e2e::wine::RefusedServerAccount(refused);
        return !serverAccount_.empty();
      },
      120s))
      << refused.out << AgentLog();
  ASSERT_TRUE(fakes::WaitFor([&] { return Wine(Installed("orbix-credclient.exe"), {"status"}).rc == 0; }, 120s))
      << AgentLog();
  Step("enrolled and approved: device " + device_ + ", service started by the service control manager");

  auto signin = SignIn(alice);
  ASSERT_EQ(signin.rc, 0) << signin.out << AgentLog();
  ASSERT_TRUE(Contains(signin.out, "signed in: alice")) << signin.out;
  Step("signed in: alice, through \\\\.\\pipe\\velkorn-service");

  // The cloud offers the newer build; the agent fetches it from the cloud's files port.
  fs::create_directories(box_.Cloud() / "packages");
  fs::copy_file(next_, box_.Cloud() / "packages" / next_.filename());
  const auto mark = AgentLog().size();
  auto offered = box_.Admin({"upgrade", "--build-number", newer.build, "--package", next_.filename().string()});
  ASSERT_EQ(offered.rc, 0) << offered.out;
  const auto upgraded = [&] {
    auto now = InstalledProducts();
    return now.size() == 1 && now.begin()->second == newer.productVersion;
  };
  ASSERT_TRUE(fakes::WaitFor(upgraded, 300s)) << AgentLog().substr(mark);
  const auto restarted = [&] { return Contains(AgentLog().substr(mark), "====== Start service: ") && ServiceRunning(); };
  ASSERT_TRUE(fakes::WaitFor(restarted, 120s)) << AgentLog().substr(mark);
  const std::string during = AgentLog().substr(mark);
  // Downloaded, checked, handed to msiexec by the agent, which the installer then stopped.
  EXPECT_TRUE(Contains(during, "No md5-matched file exists, download from 'http://127.0.0.1:")) << during;
  std::smatch run;
  ASSERT_TRUE(std::regex_search(during, run, std::regex("RunInstaller '([^']*installer-[0-9a-f]{8}\\.msi)'"))) << during;
  EXPECT_TRUE(Contains(during, "Service stopping ...")) << during;
  EXPECT_FALSE(Contains(during, "stopping service timeout")) << during;
  products = InstalledProducts();
  // The log writes a backslash as two.
  const std::string downloaded = std::regex_replace(run.str(1), std::regex("\\\\\\\\"), "\\");
  Step("upgraded to product version " + products.begin()->second + " (product " + products.begin()->first +
       ") by the agent's own msiexec run on " + downloaded + "; the service was stopped and started again");

  EXPECT_EQ(fakes::ReadText(D() / "device_status"), "approved");
  ASSERT_TRUE(fakes::WaitFor([&] { return Connected(); }, 120s)) << AgentLog();
  ASSERT_TRUE(fakes::WaitFor([&] { return Wine(Installed("orbix-credclient.exe"), {"status"}).rc == 0; }, 120s))
      << AgentLog();
  auto again = SignIn(alice);
  ASSERT_EQ(again.rc, 0) << again.out << AgentLog();
  ASSERT_TRUE(Contains(again.out, "signed in: alice")) << again.out;
  Step("signed in again after the upgrade: alice (device " + device_ + " still enrolled and approved)");

  // Removed by product code: after the agent's own upgrade the administrator has no package file.
  auto removed = Wine("msiexec", {"/qn", "/x", products.begin()->first});
  ASSERT_EQ(removed.rc, 0) << removed.out;
  EXPECT_TRUE(InstalledProducts().empty());
  EXPECT_TRUE(Query(kServiceKey).empty()) << "velkorn-service is still registered";
  for (const char* f : {"orbix-agent.exe", "orbix-enroll.exe", "orbix-credclient.exe", "orbix-status.exe"}) {
    EXPECT_FALSE(fs::exists(Programs() / f)) << f;
  }
  for (const char* f : {"tenant", "domain", "device_status", "private.key", "k2"}) {
    EXPECT_TRUE(fs::exists(D() / f)) << "the data folder lost " << f;
  }
  Step("removed: programs and service gone, the data folder C:\\ProgramData\\Brennock\\OrbixIdentityAgent kept");
}

}  // namespace
