// The enrolment tool as a child process in a sandbox: the data folder it lays out, the
// service account (in a moved accounts root on Linux, among the local accounts on Windows), the
// device registered with a development cloud's state folder, and what it prints (never a
// secret).
#ifdef _WIN32
#include <windows.h>
#include <lm.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "core/json.hpp"
#include "crypto/keys.hpp"
#include "db/databases.hpp"
#include "devcloud/state.hpp"
#include "device_uuid/device_signature.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/file_protection.hpp"
#include "signature/base64.hpp"
#ifdef _WIN32
#include "fakes/windows_run.hpp"
#include "platform/windows/acl.hpp"
#include "platform/windows/command_line.hpp"
#else
#include "platform/linux/accounts_linux.hpp"
extern char** environ;
#endif

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

struct EnrollRun {
  int exitCode = -1;
  std::string output;
};

#ifdef _WIN32
EnrollRun RunEnroll(const fakes::TempDir&, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> argv{ENROLL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = fakes::RunCommandLine(platform::win::CommandLine(argv), env, 120s);
  if (!run) {
    ADD_FAILURE() << "orbix-enroll.exe: " << run.error().Message();
    return {};
  }
  return {run->exitCode, run->output};
}

// Windows has no accounts root to move; the tool uses the local accounts.
bool AccountsReady() { return true; }
#else
// Runs the tool (or, with a prefix, the tool under another program) with extra environment
// settings, output and errors to one file, killed after a hard limit.
EnrollRun RunEnroll(const fakes::TempDir& tmp, const std::vector<std::string>& args, const std::vector<std::string>& env,
              const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> argStore = prefix;
  argStore.push_back(ENROLL_PATH);
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    if (kv.rfind("PROGRAMDATA=", 0) != 0 && kv.rfind("ORBIX_", 0) != 0) envStore.push_back(kv);
  }
  envStore.insert(envStore.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& kv : envStore) envp.push_back(kv.data());
  envp.push_back(nullptr);

  const std::string out = (tmp / "enroll.out").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argStore.front().c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    ADD_FAILURE() << "spawn failed: " << rc;
    return {};
  }
  EnrollRun r;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "orbix-enroll overran its time limit";
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.output = fakes::ReadText(out);
  return r;
}

bool HaveShadowPrefix() {
  if (::access("/usr/sbin/useradd", X_OK) != 0) return false;
  auto help = platform::RunTool("/usr/sbin/useradd", {"--help"}, 30s);
  return help && help->output.find("--prefix") != std::string::npos;
}

bool AccountsReady() { return HaveShadowPrefix(); }

std::string MachineAccounts() {
  std::string all;
  for (const char* f : {"/etc/passwd", "/etc/group"}) all += fakes::ReadText(f);
  return all;
}
#endif

std::vector<std::uint8_t> UnB64(const std::string& s) {
  auto b = signature::Base64Decode(s);
  EXPECT_TRUE(b) << "not Base64";
  return b ? std::vector<std::uint8_t>(b->begin(), b->end()) : std::vector<std::uint8_t>{};
}

// The PEM public key of the private key text the agent stores (Base64 of PKCS#1 DER).
std::string PublicPemOf(const std::string& privateKeyText) {
  auto der = UnB64(privateKeyText);
  const unsigned char* p = der.data();
  EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) return "";
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

class EnrollTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    accountBefore_ = LocalAccountExists();
#else
    machineBefore_ = MachineAccounts();
#endif
  }
  void TearDown() override {
    db::ResetDatabasesForTest();
#ifdef _WIN32
    // A run that made the service account on a real Windows machine leaves it as it found it.
    if (!accountBefore_ && LocalAccountExists()) NetUserDel(nullptr, L"velkornaccount");
#endif
  }

  std::filesystem::path D() const { return tmp_ / "pd" / "Brennock" / "OrbixIdentityAgent"; }
  std::vector<std::string> Env(bool withAccounts) const {
#ifdef _WIN32
    (void)withAccounts;
    return {std::string(fakes::kProgramDataEnv) + "=" + (tmp_ / "pd").string()};
#endif
    std::vector<std::string> env{"PROGRAMDATA=" + (tmp_ / "pd").string(),
                                 "ORBIX_REGISTRY_ROOT=" + (tmp_ / "registry").string()};
    if (withAccounts) env.push_back("ORBIX_ACCOUNTS_ROOT=" + accounts_.string());
    return env;
  }
  void MakeAccountsRoot() {
    fakes::WriteText(accounts_ / "etc" / "passwd", "root:x:0:0:root:/root:/bin/sh\n");
    fakes::WriteText(accounts_ / "etc" / "group", "root:x:0:\nusers:x:100:\n");
    fakes::WriteText(accounts_ / "etc" / "shadow", "root:*:19000:0:99999:7:::\n");
    fakes::WriteText(accounts_ / "etc" / "gshadow", "root:*::\nusers:*::\n");
    std::filesystem::permissions(accounts_ / "etc" / "shadow",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  // The registration record names the device the agent will name, with keys that fit the
  // data folder: the device key is k2, the public key is private.key's, and the master key
  // unlocks the random key stored in random.db.
  void ExpectRecordFitsTheDataFolder(const std::filesystem::path& file, const std::string& tenant) {
    auto sig = device_uuid::LoadFromFile(D() / "device_signature");
    ASSERT_TRUE(sig);
    auto device = core::json::Decode<devcloud::DeviceRecord>(fakes::ReadText(file));
    ASSERT_TRUE(device) << device.error().Message();
    EXPECT_EQ(device->uuid, sig->BiosUuid);
    EXPECT_EQ(device->tenant, tenant);
    EXPECT_EQ(device->status, "staged");
    EXPECT_TRUE(fakes::OwnerOnlyMode(file));
    const std::string k2 = fakes::ReadText(D() / "k2");
    EXPECT_EQ(UnB64(device->device_key_b64), std::vector<std::uint8_t>(k2.begin(), k2.end()));
    const std::string sealedKey = fakes::ReadText(D() / "private.key");
    auto privateKey = crypto::Decrypt(crypto::AsBytes(sealedKey), crypto::AsBytes(k2));
    ASSERT_TRUE(privateKey) << privateKey.error().Message();
    EXPECT_EQ(device->public_key_pem, PublicPemOf(std::string(privateKey->begin(), privateKey->end())));
    ASSERT_TRUE(db::RandomDb().InitWithPath((D() / "random.db").string()));
    auto sealed = db::RandomDb().RandomKeyByMaster();
    ASSERT_TRUE(sealed) << sealed.error().Message();
    auto random = crypto::Decrypt(*sealed, UnB64(device->master_key_b64));
    ASSERT_TRUE(random) << random.error().Message();
    EXPECT_EQ(random->size(), 32u);
    db::ResetDatabasesForTest();
  }

  // The data folder is the owner's alone: mode 0700 on Linux; on Windows a protected list of
  // LocalSystem and the Administrators group. Wine keeps no such list: it reads one back made
  // from the folder's Unix mode, which it set from the list the folder was made with (nobody
  // but the owner), so no Everyone in it.
  void ExpectDataFolderClosed() {
#ifdef _WIN32
    auto described = platform::DescribeAcl(D(), false);
    ASSERT_TRUE(described) << described.error().Message();
    if (platform::win::RunningUnderWine()) {
      EXPECT_THAT(*described, Not(HasSubstr("Everyone:"))) << "the folder is open to everyone";
      EXPECT_THAT(*described, HasSubstr("SYSTEM:")) << "Wine kept the folder's list: this test can now check it";
      return;
    }
    EXPECT_EQ(std::count(described->begin(), described->end(), '\n'), 2) << *described;
    EXPECT_THAT(*described, HasSubstr("SYSTEM:"));
    EXPECT_THAT(*described, HasSubstr("Administrators:"));
#else
    EXPECT_EQ(std::filesystem::status(D()).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
#endif
  }

  // The service account exists where the platform keeps accounts, and nowhere else. Under Wine
  // an account made by NetUserAdd lives only in the process that made it: this test's process
  // does not see the tool's account.
  void ExpectServiceAccountMade(const EnrollRun& run) {
#ifdef _WIN32
    EXPECT_THAT(run.output, HasSubstr("velkornaccount created in this computer's local accounts"));
    if (platform::win::RunningUnderWine()) {
      EXPECT_FALSE(LocalAccountExists()) << "Wine shares accounts between processes now: check the account's flags";
      return;
    }
    USER_INFO_1* info = nullptr;
    ASSERT_EQ(NetUserGetInfo(nullptr, L"velkornaccount", 1, reinterpret_cast<BYTE**>(&info)), DWORD{NERR_Success});
    EXPECT_EQ(info->usri1_flags & (UF_SCRIPT | UF_DONT_EXPIRE_PASSWD | UF_ACCOUNTDISABLE),
              DWORD{UF_SCRIPT | UF_DONT_EXPIRE_PASSWD});
    EXPECT_EQ(info->usri1_priv, DWORD{USER_PRIV_USER});
    NetApiBufferFree(info);
#else
    EXPECT_THAT(run.output, HasSubstr("velkornaccount created"));
    // A system account with no home, as Debian makes them.
    const std::string passwd = fakes::ReadText(accounts_ / "etc" / "passwd");
    const auto at = passwd.find("\nvelkornaccount:");
    ASSERT_NE(at, std::string::npos) << passwd;
    const std::string line = passwd.substr(at + 1, passwd.find('\n', at + 1) - at - 1);
    EXPECT_THAT(line, HasSubstr(":Orbix identity agent service:/nonexistent:/usr/sbin/nologin")) << line;
    EXPECT_EQ(MachineAccounts(), machineBefore_);
#endif
  }

#ifdef _WIN32
  static bool LocalAccountExists() {
    BYTE* info = nullptr;
    const auto rc = NetUserGetInfo(nullptr, L"velkornaccount", 0, &info);
    if (info != nullptr) NetApiBufferFree(info);
    return rc == NERR_Success;
  }
  bool accountBefore_ = false;
#else
  std::string machineBefore_;
#endif
  fakes::TempDir tmp_;
  std::filesystem::path accounts_ = tmp_ / "accounts";
  std::filesystem::path cloud_ = tmp_ / "cloud";
};

TEST_F(EnrollTest, LaysOutTheDeviceAndRegistersItWithTheCloud) {
  if (!AccountsReady()) GTEST_SKIP() << "needs useradd with --prefix";
  MakeAccountsRoot();
  std::filesystem::create_directories(cloud_);
  auto run =
      RunEnroll(tmp_, {"--tenant", "acme", "--domain", "127.0.0.1:9", "--cloud-state", cloud_.string()}, Env(true));
  ASSERT_EQ(run.exitCode, 0) << run.output;

  // The data folder as an installer leaves it.
  for (const char* f : {"log", "data", "k2", "private.key", "random.db", "device_signature"}) {
    EXPECT_TRUE(std::filesystem::exists(D() / f)) << f;
  }
  EXPECT_EQ(fakes::ReadText(D() / "tenant"), "acme");
  EXPECT_EQ(fakes::ReadText(D() / "domain"), "127.0.0.1:9");
#ifdef _WIN32
  EXPECT_EQ(fakes::ReadText(D() / "device_status"), "newly_installed");
#else
  // No reboot stands between a Linux enrolment and its first sign-in.
  EXPECT_EQ(fakes::ReadText(D() / "device_status"), "init");
#endif
  EXPECT_EQ(fakes::ReadText(D() / "config_version"), "4");
  ExpectDataFolderClosed();

  auto sig = device_uuid::LoadFromFile(D() / "device_signature");
  ASSERT_TRUE(sig);
  devcloud::StateLayout layout(cloud_);
  ExpectRecordFitsTheDataFolder(layout.Device(sig->BiosUuid), "acme");
  EXPECT_FALSE(std::filesystem::exists(D() / "registration.json")) << "registered with the cloud instead";

  ExpectServiceAccountMade(run);

  // It says what it made, never the secrets.
  EXPECT_THAT(run.output, HasSubstr(sig->BiosUuid));
  auto device = core::json::Decode<devcloud::DeviceRecord>(fakes::ReadText(layout.Device(sig->BiosUuid)));
  ASSERT_TRUE(device);
  for (const auto& secret : {device->master_key_b64, device->device_key_b64}) {
    EXPECT_THAT(run.output, Not(HasSubstr(secret)));
  }
}

// Without a development cloud the record an administrator hands to the cloud is written to a
// file the tool names, in the same form the development cloud keeps.
TEST_F(EnrollTest, WithoutACloudTheRegistrationRecordGoesToAFileItNames) {
  if (!AccountsReady()) GTEST_SKIP() << "needs useradd with --prefix";
  MakeAccountsRoot();
  auto run = RunEnroll(tmp_, {"--tenant", "Acme_Corp.eu", "--domain", "cloud.example.org"}, Env(true));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("record written to " + (D() / "registration.json").string()));
  EXPECT_THAT(run.output, Not(HasSubstr("not registered")));
  ExpectRecordFitsTheDataFolder(D() / "registration.json", "Acme_Corp.eu");

  const auto elsewhere = tmp_ / "for-the-admin.json";
  auto again = RunEnroll(
      tmp_, {"--tenant", "acme", "--domain", "[::1]:8443", "--force", "--registration", elsewhere.string()}, Env(true));
  ASSERT_EQ(again.exitCode, 0) << again.output;
  EXPECT_THAT(again.output, HasSubstr("record written to " + elsewhere.string()));
  ExpectRecordFitsTheDataFolder(elsewhere, "acme");
}

// A second run keeps the device's keys unless asked to replace them, and then says so.
// Under Wine the second run's process does not see the account the first one made, so it makes
// it again.
TEST_F(EnrollTest, ASecondEnrolmentKeepsTheFirstUnlessForced_WineMakesTheAccountAgain) {
  if (!AccountsReady()) GTEST_SKIP() << "needs useradd with --prefix";
  MakeAccountsRoot();
  ASSERT_EQ(RunEnroll(tmp_, {"--tenant", "acme", "--domain", "127.0.0.1:9", "--status", "init"}, Env(true)).exitCode, 0);
  const std::string k2 = fakes::ReadText(D() / "k2");
  const std::string privateKey = fakes::ReadText(D() / "private.key");
  const std::string passwd = fakes::ReadText(accounts_ / "etc" / "passwd");
  fakes::WriteText(D() / "data" / "verifier.db", "sealed under the first random key");

  auto kept = RunEnroll(tmp_, {"--tenant", "other", "--domain", "10.0.0.1:443"}, Env(true));
  EXPECT_EQ(kept.exitCode, 2) << kept.output;
  EXPECT_THAT(kept.output, HasSubstr("already enrolled"));
  EXPECT_THAT(kept.output, HasSubstr("tenant acme, domain 127.0.0.1:9, status init"));
  EXPECT_THAT(kept.output, HasSubstr("--force"));
  EXPECT_EQ(fakes::ReadText(D() / "k2"), k2);
  EXPECT_EQ(fakes::ReadText(D() / "private.key"), privateKey);
  EXPECT_EQ(fakes::ReadText(D() / "tenant"), "acme");
  EXPECT_TRUE(std::filesystem::exists(D() / "data" / "verifier.db"));

  auto forced = RunEnroll(tmp_, {"--tenant", "other", "--domain", "10.0.0.1:443", "--force"}, Env(true));
  ASSERT_EQ(forced.exitCode, 0) << forced.output;
  EXPECT_THAT(forced.output, HasSubstr("replacing     the enrolment there (tenant acme, domain 127.0.0.1:9, status init)"));
  EXPECT_THAT(forced.output, HasSubstr("data/verifier.db removed"));
  EXPECT_NE(fakes::ReadText(D() / "k2"), k2);
  EXPECT_EQ(fakes::ReadText(D() / "tenant"), "other");
  EXPECT_FALSE(std::filesystem::exists(D() / "data" / "verifier.db"));
#ifdef _WIN32
  if (platform::win::RunningUnderWine()) {
    EXPECT_THAT(forced.output, HasSubstr("velkornaccount created in this computer's local accounts"));
    return;
  }
#endif
  EXPECT_THAT(forced.output, HasSubstr("velkornaccount already present"));
  EXPECT_EQ(fakes::ReadText(accounts_ / "etc" / "passwd"), passwd);
}

TEST_F(EnrollTest, HelpSaysWhereTheServiceAccountGoesAndListsTheExitCodes) {
  auto help = RunEnroll(tmp_, {"--help"}, Env(false));
  EXPECT_EQ(help.exitCode, 0) << help.output;
#ifdef _WIN32
  EXPECT_THAT(help.output, HasSubstr("The service account velkornaccount is created, when missing, among this "
                                     "computer's local accounts"));
  EXPECT_THAT(help.output, HasSubstr("%ProgramData%\\Brennock\\OrbixIdentityAgent"));
#else
  EXPECT_THAT(help.output, HasSubstr("Without ORBIX_ACCOUNTS_ROOT the service account velkornaccount is created"));
  EXPECT_THAT(help.output, HasSubstr("this machine's own\naccount files"));
#endif
  EXPECT_THAT(help.output, HasSubstr("Exit codes: 0 enrolled, 1 enrolment failed, 2 already enrolled"));
  EXPECT_FALSE(std::filesystem::exists(D())) << "--help lays nothing out";
}

#ifndef _WIN32
// Without a moved accounts root the tool creates the service account in the machine's own
// account files, as an installer does. Checked in a private mount namespace where /etc is a
// copy of the machine's, so the machine itself is never touched.
TEST_F(EnrollTest, WithoutAMovedRootTheServiceAccountGoesToTheMachineFiles) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const auto etc = tmp_ / "etc";
  auto copy = platform::RunTool("/bin/cp", {"-a", "/etc", etc.string()}, 60s);
  ASSERT_TRUE(copy && copy->exitCode == 0) << (copy ? copy->output : copy.error().Message());
  fakes::WriteText(etc / "orbix-test-copy", "this /etc is a test's copy\n");
  // Only once /etc is the copy does the tool run; otherwise the shell stops first.
  const std::vector<std::string> inNamespace = {
      "/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
      "mount --bind \"$0\" /etc && test -e /etc/orbix-test-copy && exec \"$@\"", etc.string()};
  auto probe = platform::RunTool(inNamespace[0], {inNamespace.begin() + 1, inNamespace.end()}, 60s);
  if (!probe || probe->exitCode != 0) {
    GTEST_SKIP() << "no private mount namespace here: " << (probe ? probe->output : probe.error().Message());
  }
  const std::string machinePasswd = fakes::ReadText("/etc/passwd");
  if (machinePasswd.find("\nvelkornaccount:") != std::string::npos) GTEST_SKIP() << "the machine has the account";

  auto run = RunEnroll(tmp_, {"--tenant", "acme", "--domain", "127.0.0.1:9"}, Env(false), inNamespace);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("velkornaccount created in the machine's account files (/etc/passwd)"));
  EXPECT_THAT(fakes::ReadText(etc / "passwd"), HasSubstr("\nvelkornaccount:"));
  EXPECT_THAT(fakes::ReadText(etc / "group"), HasSubstr("\nvelkornaccount:"));
  EXPECT_EQ(fakes::ReadText("/etc/passwd"), machinePasswd);
}

#endif

}  // namespace
