// The agent's local state as a real process leaves it: the removal procedure after a hardware
// change, state files that stay whole, and file modes open to nobody else.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/file_protection.hpp"
#include "sandbox.hpp"

namespace {

using e2e::Contains;
using e2e::AccountField;
using e2e::Sandbox;
using e2e::WaitFor;
using namespace std::chrono_literals;

const e2e::DirectoryUser kAlice{"u-alice", "alice", "alice-pw-7Hq", "Alice Archer", "Active", "administrator"};

// The user and group ids of an account in the sandbox's account files.
std::pair<uid_t, gid_t> Ids(const Sandbox& box, const std::string& name) {
  const std::string line = box.AccountLine("passwd", name);
  return {static_cast<uid_t>(std::stoul(AccountField(line, 2))), static_cast<gid_t>(std::stoul(AccountField(line, 3)))};
}

// Opens path in a child process running as uid/gid; 0 or the errno of the open.
int OpenAs(uid_t uid, gid_t gid, const std::filesystem::path& path, int flags) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(250);
    const int fd = open(path.c_str(), flags | O_CLOEXEC);
    _exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// What an earlier version left: every file and folder readable (and more) by everyone.
void OpenEverythingUp(const std::filesystem::path& d) {
  namespace fs = std::filesystem;
  const auto loosen = fs::perms::group_read | fs::perms::group_write | fs::perms::others_read;
  fs::permissions(d, loosen | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
  for (const auto& e : fs::recursive_directory_iterator(d)) {
    if (e.is_symlink()) continue;
    fs::permissions(e.path(), loosen | (e.is_directory() ? fs::perms::group_exec | fs::perms::others_exec : fs::perms::none),
                    fs::perm_options::add);
  }
}

TEST(LocalState, FilesAndFoldersAreOpenToTheOwnerOnlyAndTheServiceAccountKeepsItsGrant) {
  namespace fs = std::filesystem;
  Sandbox box;
  box.StartCloud({kAlice});
  box.Enroll();
  box.StartAgent();
  auto r = box.Admin({"set-status", "--device", box.Device(), "--status", "updated", "--notify", "approve"});
  ASSERT_EQ(r.rc, 0) << r.out;
  ASSERT_TRUE(WaitFor([&] { return fakes::ReadText(box.D() / "device_status") == "approved"; })) << box.AgentLog();
  ASSERT_TRUE(WaitFor([&] { return box.Cred({"status"}).rc == 0; })) << box.AgentLog();
  ASSERT_TRUE(WaitFor([&] { return fs::exists(box.D() / "data" / "verifier.db"); }));
  EXPECT_EQ(box.StopAgent(), 0);

  // The next start finds the installation opened up, as an earlier version left it.
  OpenEverythingUp(box.D());
  box.StartAgent();
  ASSERT_TRUE(WaitFor([&] { return box.Cred({"status"}).rc == 0; })) << box.AgentLog();
  auto in = box.SignIn("alice", kAlice.password);
  ASSERT_EQ(in.rc, 0) << in.out;
  ASSERT_TRUE(WaitFor([&] { return Contains(box.Uploads("log"), "alice has signed in to"); }, 120s)) << box.AgentLog();

  const auto [serviceUid, serviceGid] = Ids(box, "velkornaccount");
  const std::string serviceEntry = "user:" + std::to_string(serviceUid) + ":";
  int files = 0;
  for (auto it = fs::recursive_directory_iterator(box.D()); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ASSERT_EQ(lstat(it->path().c_str(), &st), 0) << it->path();
    if (S_ISLNK(st.st_mode)) continue;
    files += S_ISREG(st.st_mode);
    EXPECT_EQ(st.st_mode & 07, 0u) << it->path() << " is open to others";
    // Named entries in the access list belong to the service account alone; the group bits
    // then show their mask, otherwise there are none.
    auto named = platform::DescribeAcl(it->path(), false);
    ASSERT_TRUE(named) << named.error().Message();
    std::string rest = *named;
    for (std::size_t at; (at = rest.find(serviceEntry)) != std::string::npos;) rest.erase(at, rest.find('\n', at) + 1 - at);
    EXPECT_EQ(rest, "") << it->path() << " grants others: " << *named;
    if (named->empty()) {
      EXPECT_EQ(st.st_mode & 070, 0u) << it->path() << " is open to its group";
    }
  }
  EXPECT_GT(files, 8);

  const fs::path verifier = box.D() / "data" / "verifier.db";
  if (geteuid() != 0) GTEST_SKIP() << "checking access with other accounts' ids needs root";
  // The service account reaches and opens the verifier database with its own ids; another
  // local user in the files' owning group reaches nothing.
  EXPECT_EQ(OpenAs(serviceUid, serviceGid, verifier, O_RDWR), 0);
  box.AddLocalAccount("bob.stone", 1003, "Bob Stone", "users");
  const uid_t bob = Ids(box, "bob.stone").first;
  struct stat owner {};
  ASSERT_EQ(stat(verifier.c_str(), &owner), 0);
  EXPECT_EQ(OpenAs(bob, owner.st_gid, verifier, O_RDONLY), EACCES);
  EXPECT_EQ(OpenAs(bob, owner.st_gid, box.D() / "private.key", O_RDONLY), EACCES);
  EXPECT_EQ(OpenAs(serviceUid, serviceGid, box.D() / "private.key", O_RDONLY), EACCES);
}

TEST(LocalState, HardwareChangeRunsTheAdministratorRecoveryAndLeavesTheAgentIdle) {
  Sandbox box;
  // The agent's own service account is the only enabled administrator; the second one is disabled.
  box.AddLocalAccount("velkornaccount", 1500, "Orbix agent service", "sudo");
  box.AddLocalAccount("carol.o-brien", 1002, "Carol O'Brien-Clark", "sudo");
  ASSERT_EQ(box.Run({"/usr/sbin/usermod", "--prefix", (box.Root() / "accounts").string(), "-e", "1", "carol.o-brien"}).rc,
            0);
  ASSERT_FALSE(AccountField(box.AccountLine("shadow", "carol.o-brien"), 7).empty());
  box.StartCloud({});
  box.Enroll();
  // A signature stored on other hardware: another BIOS UUID, disk and network adapter.
  fakes::WriteText(box.D() / "device_signature",
                   R"({"bios_uuid":"5f0c3a9e-1d2b-4c7a-9e8f-0a1b2c3d4e5f","disk_uuids":["WD-OTHERDISK-0001"],)"
                   R"("mac_addrs":["02:42:ac:11:00:99"]})");

  fakes::Process agent({AGENT_PATH}, box.Env(), box.Root() / "logs" / "agent.out");
  ASSERT_TRUE(WaitFor([&] { return Contains(box.AgentLog(), "enableAdmins: re-enable carol.o-brien"); }))
      << box.AgentLog();
  const std::string log = box.AgentLog();
  EXPECT_TRUE(Contains(log, "DoQuit: There's no enabled admin, do quit")) << log;
  EXPECT_FALSE(Contains(log, "re-enable velkornaccount")) << log;
  EXPECT_EQ(fakes::ReadText(box.D() / "device_status"), "device_signature_changed");
  // The line is logged as the account is enabled; the change follows.
  EXPECT_TRUE(WaitFor([&] { return AccountField(box.AccountLine("shadow", "carol.o-brien"), 7).empty(); }))
      << box.AccountLine("shadow", "carol.o-brien");
  // The body ended after the recovery: no threads, no cloud connection, yet the process is up.
  EXPECT_FALSE(Contains(log, "[websocketThreads] start")) << log;
  EXPECT_FALSE(Contains(fakes::ReadText(box.Root() / "logs" / "devcloud.out"), "connected"));
  EXPECT_FALSE(std::filesystem::exists(box.Root() / "run" / "velkorn-service"));
  EXPECT_EQ(agent.Wait(0ms), -1);
  EXPECT_EQ(agent.Terminate(30s), 0);

  // The next start compares with this machine's signature and stays idle for the final status.
  fakes::Process again({AGENT_PATH}, box.Env(), box.Root() / "logs" / "agent2.out");
  ASSERT_TRUE(WaitFor([&] { return Contains(box.AgentLog(), "Service start with status 'device_signature_changed'"); }))
      << box.AgentLog();
  EXPECT_EQ(again.Terminate(30s), 0);
  EXPECT_FALSE(Contains(box.AgentLog(), "[websocketThreads] start"));
}

// A stop request at points of the start-up: the process ends within the stop limit and every
// state file it writes at start is whole.
TEST(LocalState, StopDuringTheStartUpLeavesEveryStateFileWhole) {
  Sandbox box;
  box.StartCloud({});
  box.Enroll();
  fakes::WriteText(box.D() / "device_status", "newly_installed");
  const std::string signature = fakes::ReadText(box.D() / "device_signature");
  int run = 0;
  for (const char* line : {"====== Start service", "Compare Signature:", "ReloadDeviceStatus",
                           "Service start with status"}) {
    SCOPED_TRACE(line);
    const auto log = box.Root() / "logs" / ("stop-" + std::to_string(++run) + ".out");
    const std::size_t before = box.AgentLog().size();
    fakes::Process agent({AGENT_PATH}, box.Env(), log);
    ASSERT_TRUE(WaitFor([&] { return box.AgentLog().find(line, before) != std::string::npos; })) << box.AgentLog();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(agent.Terminate(30s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
    const std::string status = fakes::ReadText(box.D() / "device_status");
    EXPECT_TRUE(status == "newly_installed" || status == "reboot_needed" || status == "init") << status;
    EXPECT_EQ(fakes::ReadText(box.D() / "device_signature"), signature);
    EXPECT_EQ(fakes::ReadText(box.D() / "config_version"), "4");
    EXPECT_FALSE(fakes::ReadText(box.D() / "tenant").empty());
    for (const auto& e : std::filesystem::directory_iterator(box.D())) {
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
  }
}

}  // namespace
