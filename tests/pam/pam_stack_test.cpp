// pam_orbix.so through a real PAM stack: pam_driver loads the built module by path under
// pam_wrapper, as login or sshd would, against the real agent and the development cloud of the
// end-to-end sandbox. Two services: "orbix" holds the module alone (its own results), "login"
// stacks it ahead of a local-password module (pam_matrix standing in for pam_unix, with a
// password file of its own) as the pam-auth-update profile does.
#include <gtest/gtest.h>
#include <security/_pam_types.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::Contains;
using e2e::Count;
using e2e::DirectoryUser;
using e2e::Sandbox;
using e2e::WaitFor;
using namespace std::chrono_literals;

const DirectoryUser kAlice{"u-alice", "alice", "alice-pw-7Hq", "Alice Archer"};
const DirectoryUser kDave{"u-dave", "dave", "dave-pw-3Zt", "Dave Dunn", "Disabled"};
const DirectoryUser kErin{"u-erin", "erin", "erin-pw-9Qm", "Erin Ek", "PasswordExpired"};
// A local account only: pam_matrix knows her, the directory does not.
constexpr const char* kCarolPassword = "carol-local-5Wd";

struct Driven {
  int rc = -1;  // the driver's exit status
  std::string out;
  // The result of a stage ("auth", "account", "password"), -1 when it did not run.
  int Result(const std::string& stage) const {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("(^|\n)" + stage + " ([0-9]+) "))) return -1;
    return std::stoi(m[2]);
  }
  long long Millis(const std::string& stage) const {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("(^|\n)" + stage + " [0-9]+ \\([^)]*\\) in ([0-9]+) ms"))) return -1;
    return std::stoll(m[2]);
  }
  std::string Syslog() const {
    std::string lines;
    std::size_t at = 0;
    while ((at = out.find("syslog ", at)) != std::string::npos) {
      const std::size_t end = out.find('\n', at);
      lines += out.substr(at, end - at) + "\n";
      at = end;
    }
    return lines;
  }
};

class PamStack : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(services_);
    WriteServices(box_.Root() / "run" / "velkorn-service");
    fakes::WriteText(box_.Root() / "passdb", std::string("carol:") + kCarolPassword + ":login\n");
  }

  // The service files name the module by path and the socket it dials.
  void WriteServices(const fs::path& socket, const std::string& extra = "") {
    const std::string module = std::string(PAM_MODULE_PATH) + " socket=" + socket.string() + " debug" + extra;
    fakes::WriteText(services_ / "orbix",
                     "auth required " + module + "\n" +
                         // The account and password stages' own verdict shows against what follows.
                         "account [success=done default=ignore] " + module + "\naccount required pam_deny.so\n" +
                         "password [success=done authtok_err=die default=ignore] " + module +
                         "\npassword required pam_permit.so\n");
    fakes::WriteText(services_ / "login",
                     "auth [success=done user_unknown=ignore authinfo_unavail=ignore default=die] " + module + "\n" +
                         "auth required " + PAM_MATRIX_PATH + " passdb=" + (box_.Root() / "passdb").string() + "\n");
    fakes::WriteText(services_ / "other", "auth required pam_deny.so\naccount required pam_deny.so\n");
    // An earlier module that leaves the password (pam_set_items: from $PAM_AUTHTOK).
    fakes::WriteText(services_ / "chained", std::string("auth required ") + PAM_SET_ITEMS_PATH + "\nauth required " +
                                                module + " use_first_pass\n");
  }

  // pam_wrapper with this test's service files; in the sanitized build the sanitizer's runtime
  // first of all libraries, ahead of pam_wrapper's, as the module needs it.
  std::vector<std::string> DriverEnv(const std::vector<std::string>& extra) const {
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "PAM_WRAPPER=1", "PAM_WRAPPER_USE_SYSLOG=1",
                                 "PAM_WRAPPER_SERVICE_DIR=" + services_.string(), "TMPDIR=" + box_.Root().string()};
    env.insert(env.end(), extra.begin(), extra.end());
    const std::string asan = ASAN_RUNTIME;
    env.push_back("LD_PRELOAD=" + (asan.empty() ? "" : asan + ":") + PAM_WRAPPER_PATH);
    return env;
  }

  // One program run: pam_start(service, user), the stages, pam_end; passwords answer prompts.
  Driven Drive(const std::string& service, const std::string& user, const std::vector<std::string>& stages,
               const std::vector<std::string>& passwords, const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> argv{PAM_DRIVER_PATH, service, user};
    argv.insert(argv.end(), stages.begin(), stages.end());
    argv.push_back("--");
    argv.insert(argv.end(), passwords.begin(), passwords.end());
    const auto env = DriverEnv(extraEnv);
    const fs::path out = box_.Root() / "logs" / ("driver-" + std::to_string(++runs_) + ".out");
    fakes::Process p(argv, env, out);
    Driven d;
    d.rc = p.Wait(120s);
    d.out = fakes::ReadText(out);
    return d;
  }

  // Everything written anywhere in the run: the module's syslog lines and messages, the
  // agent's log and every program's output.
  std::string AllOutput() const {
    std::string all;
    for (const auto& dir : {box_.D() / "log", box_.Root() / "logs"}) {
      for (const auto& f : fs::recursive_directory_iterator(dir)) {
        if (f.is_regular_file()) all += fakes::ReadText(f.path());
      }
    }
    return all;
  }

  void StartApproved(const std::vector<DirectoryUser>& users) {
    box_.AddLocalAccount("alice", 1000, "alice (local)", "users");
    box_.StartApproved(users);
    // Adopted: the directory record reached the local databases too.
    ASSERT_TRUE(WaitFor([&] { return Contains(box_.AccountLine("passwd", "alice"), "Alice Archer"); }))
        << box_.AgentLog();
  }

  Sandbox box_;
  fs::path services_ = box_.Root() / "pam.d";
  int runs_ = 0;
};

TEST_F(PamStack, DirectoryUserSignsInAWrongPasswordIsRefusedAndALocalUserFallsThrough) {
  ASSERT_NO_FATAL_FAILURE(StartApproved({kAlice}));

  auto in = Drive("orbix", "alice", {"auth", "account"}, {kAlice.password});
  EXPECT_EQ(in.rc, 0) << in.out;
  EXPECT_EQ(in.Result("auth"), PAM_SUCCESS) << in.out;
  EXPECT_EQ(in.Result("account"), PAM_SUCCESS) << in.out;
  EXPECT_EQ(Count(in.out, "prompt: Password: "), 1) << in.out;
  EXPECT_TRUE(Contains(in.Syslog(), "syslog 80 6: pam_orbix(orbix:auth): authentication success; logname="))
      << in.Syslog();
  EXPECT_TRUE(Contains(in.Syslog(), "rhost=127.0.0.1  user=alice")) << in.Syslog();
  EXPECT_EQ(Drive("login", "alice", {"auth"}, {kAlice.password}).Result("auth"), PAM_SUCCESS);
  // A program not built here loads it just the same (its leaks are not this test's business).
  if (fs::exists("/usr/bin/pamtester")) {
    const fs::path out = box_.Root() / "logs" / "pamtester.out";
    fakes::Process pamtester({"/usr/bin/pamtester", "orbix", "alice", "authenticate", "acct_mgmt"},
                             DriverEnv({"ASAN_OPTIONS=detect_leaks=0"}), out, kAlice.password + "\n");
    EXPECT_EQ(pamtester.Wait(120s), 0) << fakes::ReadText(out);
    EXPECT_TRUE(Contains(fakes::ReadText(out), "pamtester: successfully authenticated")) << fakes::ReadText(out);
  }
  // A program that loads the module keeps its threads and its SIGPIPE disposition.
  EXPECT_TRUE(Contains(in.out, "sigpipe unchanged")) << in.out;
  std::smatch threads;
  ASSERT_TRUE(std::regex_search(in.out, threads, std::regex("threads before ([0-9]+) after ([0-9]+)"))) << in.out;
  EXPECT_EQ(threads[1], threads[2]) << in.out;
  // The agent took the journal record of the sign-in.
  EXPECT_FALSE(Contains(in.Syslog(), "did not record")) << in.Syslog();

  auto wrong = Drive("login", "alice", {"auth"}, {"not-alices-password"});
  EXPECT_EQ(wrong.Result("auth"), PAM_AUTH_ERR) << wrong.out;
  EXPECT_FALSE(Contains(wrong.Syslog(), "did not record")) << wrong.Syslog();
  EXPECT_TRUE(Contains(wrong.Syslog(), "pam_orbix(login:auth): authentication failure; logname=")) << wrong.Syslog();
  EXPECT_TRUE(Contains(wrong.Syslog(), "alice: wrong password")) << wrong.Syslog();

  // Carol is local only: the directory does not know her, the next module signs her in (it
  // asks again: pam_matrix, unlike pam_unix, takes no password from a module before it).
  auto local = Drive("login", "carol", {"auth"}, {kCarolPassword, kCarolPassword});
  EXPECT_EQ(local.Result("auth"), PAM_SUCCESS) << local.out;
  EXPECT_TRUE(Contains(local.Syslog(), "carol: not a directory user of this device; left to the next module"))
      << local.Syslog();
  auto alone = Drive("orbix", "carol", {"auth", "account"}, {kCarolPassword});
  EXPECT_EQ(alone.Result("auth"), PAM_USER_UNKNOWN) << alone.out;
  EXPECT_EQ(alone.Result("account"), PAM_AUTH_ERR) << "the account stage is only for users it signed in\n" << alone.out;
  for (const char* reserved : {"guest", "velkornaccount"}) {
    EXPECT_EQ(Drive("orbix", reserved, {"auth"}, {"pw"}).Result("auth"), PAM_USER_UNKNOWN) << reserved;
  }

  // A directory user's password is the directory's to change.
  auto change = Drive("orbix", "alice", {"password"}, {});
  EXPECT_EQ(change.Result("password"), PAM_AUTHTOK_ERR) << change.out;
  EXPECT_TRUE(Contains(change.out, "error message: Your password is kept by the directory")) << change.out;
  EXPECT_EQ(Drive("orbix", "carol", {"password"}, {}).Result("password"), PAM_SUCCESS) << "left to the next module";

  // Nothing secret anywhere: not the passwords, in the module's log or elsewhere.
  const std::string all = AllOutput();
  for (const std::string& secret : {kAlice.password, std::string("not-alices-password"), std::string(kCarolPassword)}) {
    EXPECT_FALSE(Contains(all, secret)) << secret;
  }
}

TEST_F(PamStack, DisabledAndExpiredUsersAreToldWhy) {
  ASSERT_NO_FATAL_FAILURE(StartApproved({kAlice, kDave, kErin}));
  struct Case {
    const DirectoryUser& user;
    const char* message;
    const char* logged;
  };
  for (const Case& c : {Case{kDave, "error message: Your directory account is disabled. Ask your administrator",
                             "dave: user disabled in the directory"},
                        Case{kErin, "error message: Your directory password has expired. Change it on your",
                             "erin: user password expired in the directory"}}) {
    SCOPED_TRACE(c.user.username);
    auto d = Drive("login", c.user.username, {"auth"}, {c.user.password});
    EXPECT_EQ(d.Result("auth"), PAM_PERM_DENIED) << d.out;
    EXPECT_TRUE(Contains(d.out, c.message)) << d.out;
    EXPECT_TRUE(Contains(d.Syslog(), c.logged)) << d.Syslog();
  }
}

TEST_F(PamStack, SilentDirectoryFallsBackToTheLocalRecordAndLocksOutAfterTooManyWrongPasswords) {
  ASSERT_NO_FATAL_FAILURE(StartApproved({kAlice}));
  fakes::WriteText(box_.D() / "offline_failed_login_attempts", "2");
  ASSERT_EQ(box_.Admin({"silence", "--seconds", "300"}).rc, 0);

  auto offline = Drive("orbix", "alice", {"auth"}, {kAlice.password});
  EXPECT_EQ(offline.Result("auth"), PAM_SUCCESS) << offline.out;
  EXPECT_TRUE(Contains(box_.AgentLog(), "fallback to get db user data"));
  // No local record: nobody can vouch for the name, the next module decides.
  auto unknown = Drive("orbix", "zed", {"auth"}, {"pw"});
  EXPECT_EQ(unknown.Result("auth"), PAM_AUTHINFO_UNAVAIL) << unknown.out;
  EXPECT_FALSE(Contains(unknown.out, "message:")) << "a local user is told nothing about the directory";

  for (int i = 0; i < 2; ++i) EXPECT_EQ(Drive("orbix", "alice", {"auth"}, {"wrong"}).Result("auth"), PAM_AUTH_ERR);
  auto locked = Drive("orbix", "alice", {"auth"}, {kAlice.password});
  EXPECT_EQ(locked.Result("auth"), PAM_MAXTRIES) << locked.out;
  EXPECT_TRUE(Contains(locked.out, "error message: Too many wrong passwords while the directory cannot be reached. "
                                   "Wait a few minutes"))
      << locked.out;
}

TEST_F(PamStack, UseFirstPassTakesThePasswordOfAnEarlierModule) {
  ASSERT_NO_FATAL_FAILURE(StartApproved({kAlice}));
  // Nothing to answer a prompt with: the module must take the earlier module's password.
  auto d = Drive("chained", "alice", {"auth"}, {}, {"PAM_AUTHTOK=" + kAlice.password});
  EXPECT_EQ(d.Result("auth"), PAM_SUCCESS) << d.out;
  EXPECT_EQ(Count(d.out, "prompt: "), 0) << d.out;
  auto wrong = Drive("chained", "alice", {"auth"}, {}, {"PAM_AUTHTOK=not-alices"});
  EXPECT_EQ(wrong.Result("auth"), PAM_AUTH_ERR) << wrong.out;
}

TEST_F(PamStack, NoAgentOrAnImpostorAnswersAtOnceAndLearnsNothing) {
  // Nothing at the socket path: the answer comes at once.
  auto none = Drive("orbix", "alice", {"auth"}, {kAlice.password});
  EXPECT_EQ(none.Result("auth"), PAM_AUTHINFO_UNAVAIL) << none.out;
  EXPECT_GE(none.Millis("auth"), 0) << none.out;
  EXPECT_LT(none.Millis("auth"), 1000) << none.out;

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
  // A process of nobody serves the name; the module's own socket folder lets it.
  const fs::path run = box_.Root() / "impostor";
  fs::create_directories(run);
  ::chmod(box_.Root().c_str(), 0711);
  ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
  const fs::path socket = run / "velkorn-service";
  WriteServices(socket);
  const fs::path out = box_.Root() / "logs" / "impostor.out";
  fakes::Process impostor({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", PIPE_IMPOSTOR_PATH,
                           socket.string()},
                          {"PATH=/usr/bin:/bin"}, out);
  ASSERT_TRUE(WaitFor([&] { return Contains(fakes::ReadText(out), "listening"); }, 30s)) << fakes::ReadText(out);
  auto refused = Drive("orbix", "alice", {"auth"}, {kAlice.password});
  EXPECT_EQ(refused.Result("auth"), PAM_AUTHINFO_UNAVAIL) << refused.out;
  EXPECT_TRUE(Contains(refused.Syslog(), "refusing to sign alice in: the pipe is not served by the agent"))
      << refused.Syslog();
  ASSERT_EQ(impostor.Wait(30s), 0) << fakes::ReadText(out);
  EXPECT_TRUE(Contains(fakes::ReadText(out), "received 0 bytes")) << fakes::ReadText(out);
}

TEST(PamModule, ExportsOnlyThePamEntryPoints) {
  fakes::TempDir tmp;
  const fs::path out = tmp / "nm.out";
  fakes::Process nm({"/usr/bin/nm", "-D", "--defined-only", PAM_MODULE_PATH}, {"PATH=/usr/bin:/bin"}, out);
  ASSERT_EQ(nm.Wait(60s), 0) << fakes::ReadText(out);
  std::vector<std::string> names;
  const std::string text = fakes::ReadText(out);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    if (!line.empty()) names.push_back(line.substr(line.rfind(' ') + 1));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"pam_sm_acct_mgmt", "pam_sm_authenticate", "pam_sm_chauthtok",
                                             "pam_sm_close_session", "pam_sm_open_session", "pam_sm_setcred"}))
      << text;
}

}  // namespace
