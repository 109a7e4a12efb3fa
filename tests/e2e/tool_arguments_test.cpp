// The tools refuse what they are given wrong: each bad command line or input ends with the exit
// code the tool documents and a message naming the bad value, before anything is laid out,
// created or sent.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "fakes/process.hpp"
#include "fakes/temp_dir.hpp"
#include "sandbox.hpp"

namespace {

using e2e::Contains;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One command line and what it must lead to. Run() reads program and args alone; the exit code and
// the message parts are compared by the caller, so a row made just to start a program can leave
// says empty.
struct Row {
  std::string what;
  std::string program;
  std::vector<std::string> args;
  int exitCode;
  std::vector<std::string> says;  // parts of the message: the bad value and what is valid
};

// Gives a test its own temporary folder and runs a tool inside it to the end. The folders named in
// Env() are not created here, so a test can tell from their presence that a tool went too far.
class ToolArgumentsTest : public ::testing::Test {
 protected:
  // The environment of a user trying the tools in a fresh place: nothing enrolled, no agent.
  std::vector<std::string> Env() const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      // A match at position 0 means the variable starts with that text: the whole prefix ORBIX_ is
      // dropped, whatever follows it, while PROGRAMDATA and ASAN_OPTIONS go by their full name.
      // Without this the caller's own settings would reach the tools, and the names added below
      // would occur twice.
      if (kv.rfind("PROGRAMDATA=", 0) != 0 && kv.rfind("ORBIX_", 0) != 0 && kv.rfind("ASAN_OPTIONS=", 0) != 0) {
        env.push_back(kv);
      }
    }
    env.push_back("PROGRAMDATA=" + (tmp_ / "programdata").string());
    env.push_back("ORBIX_PIPE_DIR=" + (tmp_ / "run").string());
    env.push_back("ORBIX_REGISTRY_ROOT=" + (tmp_ / "registry").string());
    env.push_back("ORBIX_ACCOUNTS_ROOT=" + (tmp_ / "accounts").string());
    // Replaces whatever sanitizer options the caller had. A leak report at exit would otherwise
    // change the exit code that the tests compare.
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    return env;
  }

  // Runs the row's program with its arguments and returns exit code and output. It judges nothing
  // itself, so the same helper serves refused command lines and the help texts.
  e2e::RunResult Run(const Row& row) {
    std::vector<std::string> argv{row.program};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    // The counter is raised before use, giving run-1.out, run-2.out and so on, so a later run in
    // the same test does not overwrite the output of an earlier one.
    const fs::path out = tmp_ / ("run-" + std::to_string(++runs_) + ".out");
    // Standard input is the null device: a closed input, as under a service or a pipe that ended.
    fakes::Process p(std::move(argv), Env(), out);
    e2e::RunResult r;
    r.rc = p.Wait(60s);
    // Read after the wait, when the program has had its time to write everything.
    r.out = fakes::ReadText(out);
    return r;
  }

  fakes::TempDir tmp_;
  int runs_ = 0;
};

TEST_F(ToolArgumentsTest, BadArgumentsAreRefusedWithADocumentedCodeAndTheBadValue) {
  const std::string enroll = ENROLL_PATH, cloud = DEVCLOUD_PATH, cred = CREDCLIENT_PATH, status = STATUS_PATH;
  // A path that is named but not created. The rows share it and run in order, so a refused run
  // that created it would also change what later rows meet, such as the admin command that expects
  // no state folder.
  const std::string state = (tmp_ / "cloud").string();
  fakes::WriteText(tmp_ / "busy" / "notes.txt", "someone else's folder\n");
  // Exists but holds nothing: it lets a row get past the question whether the folder is there and
  // fail on its other arguments.
  fs::create_directories(tmp_ / "empty");
  const std::string empty = (tmp_ / "empty").string();
  const std::string pipe = (tmp_ / "run" / "velkorn-service").string();
  const std::vector<std::string> ok{"--tenant", "acme", "--domain", "127.0.0.1:8443"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = ok;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };

  const std::vector<Row> rows = {
      // orbix-enroll: 64 for a bad command line.
      {"enroll without arguments", enroll, {}, 64, {"--tenant is required"}},
      {"enroll without a domain", enroll, {"--tenant", "acme"}, 64, {"--domain is required"}},
      {"enroll with an empty tenant", enroll, {"--tenant", "", "--domain", "h"}, 64, {"the tenant is empty"}},
      {"enroll with a host that is no host", enroll, {"--tenant", "acme", "--domain", "not a host:xx"}, 64,
       {"'not a host:xx' is not host[:port]", "DNS name"}},
      {"enroll with a port out of range", enroll, {"--tenant", "acme", "--domain", "127.0.0.1:99999"}, 64,
       {"the port '99999' is not a number from 1 to 65535"}},
      {"enroll with port 0", enroll, {"--tenant", "acme", "--domain", "cloud.example.org:0"}, 64, {"the port '0'"}},
      {"enroll with an empty port", enroll, {"--tenant", "acme", "--domain", "cloud.example.org:"}, 64,
       {"the port '' is not a number"}},
      {"enroll with an unclosed IPv6 address", enroll, {"--tenant", "acme", "--domain", "[::1:8443"}, 64,
       {"closing ']'"}},
      {"enroll with a status that does not exist", enroll, with({"--status", "bogus"}), 64,
       {"'bogus' is not a device status", "valid: init, newly_installed, reboot_needed, staged, approved, removed, "
                                          "device_signature_changed, device_uuid_duplicated"}},
      {"enroll with a cloud status the cloud has no word for", enroll, with({"--cloud-status", "approved"}), 64,
       {"'approved' is not a cloud device status", "valid: staged, updated, non-updated, console-removed"}},
      {"enroll into a cloud state folder that is not there", enroll, with({"--cloud-state", state}), 64, {state}},
      {"enroll with an unknown option", enroll, with({"--tennant", "x"}), 64, {"--tennant"}},

      // orbix-devcloud: 64 for a bad command line or state folder.
      {"cloud on port 99999", cloud, {"serve", "--state", state, "--tenant", "t", "--port", "99999"}, 64,
       {"--port", "99999", "not in range 0 to 65535"}},
      {"cloud admin port -1", cloud, {"serve", "--state", state, "--tenant", "t", "--admin-port", "-1"}, 64,
       {"--admin-port", "-1"}},
      {"cloud state at the file system root", cloud, {"serve", "--state", "/", "--tenant", "t"}, 64,
       {"'/' is the file system root"}},
      {"cloud state under a folder that is not there", cloud,
       {"serve", "--state", (tmp_ / "no" / "such" / "place").string(), "--tenant", "t"}, 64,
       {"neither does its parent folder"}},
      {"cloud state in someone else's folder", cloud, {"serve", "--state", (tmp_ / "busy").string(), "--tenant", "t"},
       64, {"holds other files and no cloud state"}},
      {"cloud without a directory file or a tenant", cloud, {"serve", "--state", (tmp_ / "empty").string()}, 64,
       {"no directory file", "--tenant"}},
      {"cloud with too few verifier iterations", cloud, {"serve", "--state", state, "--tenant", "t", "--iterations", "5"},
       64, {"--iterations", "5"}},
      {"cloud admin without a state folder", cloud, {"admin", "--state", state, "status"}, 64, {state}},
      {"cloud silenced for a negative time", cloud, {"admin", "--state", empty, "silence", "--seconds", "-1"}, 64,
       {"--seconds", "-1", "0 to 86400"}},
      {"cloud silenced for a 19-digit time", cloud,
       {"admin", "--state", empty, "silence", "--seconds", "9999999999999999999"}, 64, {"9999999999999999999"}},
      {"cloud with an unknown command", cloud, {"frob"}, 64, {"frob"}},
      {"cloud admin with an unknown command", cloud, {"admin", "--state", empty, "frob"}, 64, {"frob"}},

      // orbix-credclient: 1 for bad input on this side, 64 for a bad command line; nothing reaches
      // the agent (there is none: a dial would end with 2).
      {"sign-in with a closed standard input", cred, {"--pipe", pipe, "signin", "--user", "alice", "--password-stdin"},
       1, {"no password on standard input"}},
      {"sign-in with an empty password", cred, {"--pipe", pipe, "signin", "--user", "alice", "--password", ""}, 1,
       {"the password is empty"}},
      {"sign-in with an empty user", cred, {"--pipe", pipe, "signin", "--user", "", "--password", "pw"}, 64,
       {"the user name is empty"}},
      {"sign-in without a user", cred, {"--pipe", pipe, "signin", "--password", "pw"}, 64, {"--user is required"}},
      {"a negative time limit", cred, {"--pipe", pipe, "--timeout", "-5", "status"}, 64, {"--timeout", "-5"}},
      {"a time limit that is no number", cred, {"--pipe", pipe, "--timeout", "soon", "status"}, 64, {"soon"}},
      {"set-connected with a word that is no state", cred, {"--pipe", pipe, "set-connected", "maybe"}, 64, {"maybe"}},
      {"check-login with a negative process id", cred, {"--pipe", pipe, "check-login", "--pid", "-1"}, 64, {"-1"}},
      {"check-login with a process id beyond 32 bits", cred, {"--pipe", pipe, "check-login", "--pid", "99999999999"},
       64, {"'99999999999' is not a process id"}},
      {"credclient with an unknown command", cred, {"--pipe", pipe, "frob"}, 64, {"frob"}},
      {"credclient without a command", cred, {"--pipe", pipe}, 64, {"a command is required"}},
      // orbix-status: 64 for a bad command line, 1 (degraded) for a device not enrolled here.
      {"status with an unknown option", status, {"--colour"}, 64, {"--colour"}},
      {"status with an error count that is no number", status, {"--errors", "many"}, 64, {"--errors", "many"}},
      {"status with a negative error count", status, {"--errors", "-1"}, 64, {"--errors", "-1", "0 to 1000"}},
      {"status with a 20-digit error count", status, {"--errors", "99999999999999999999"}, 64,
       {"99999999999999999999", "0 to 1000"}},
      {"status where nothing is enrolled", status, {}, 1, {"programdata", "does not exist: the device is not enrolled"}},
  };
  // The checks inside are EXPECTs, so one failing row does not hide the ones after it; the trace
  // adds the row's description to a failure.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = Run(row);
    EXPECT_EQ(r.rc, row.exitCode) << r.out;
    for (const auto& part : row.says) EXPECT_TRUE(Contains(r.out, part)) << "no '" << part << "' in: " << r.out;
  }
  // Nothing was laid out, created or registered by a refused run.
  EXPECT_FALSE(fs::exists(tmp_ / "programdata"));
  EXPECT_FALSE(fs::exists(state));
  EXPECT_FALSE(fs::exists(tmp_ / "no"));
  // A default-made iterator is the end, so distance counts the entries: notes.txt must still be
  // the single one, with nothing put beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_ / "busy"), {}), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_ / "empty"), {}), 0);
  // This looks at the real root, because one row passes / as the state folder. The machine must
  // have no /devices of its own before the test.
  EXPECT_FALSE(fs::exists("/devices")) << "a cloud scattered its state over the root";
}

// At a terminal, --password-stdin asks for the password and the terminal does not show it.
TEST_F(ToolArgumentsTest, APasswordTypedAtATerminalIsAskedForAndNotShown) {
  const std::string pipe = (tmp_ / "run" / "velkorn-service").string();
  std::vector<std::string> args{CREDCLIENT_PATH, "--pipe", pipe, "signin", "--user", "alice", "--password-stdin"};
  // Kept in a named variable because envp holds pointers into its strings, which must stay valid
  // until execve. Both pointer lists are built before the fork and end with a null pointer, as
  // execve requires.
  const auto env = Env();
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int terminal = -1;
  // The child gets the new terminal as its standard input, output and error; the parent gets the
  // other end in terminal. No settings are passed, so the terminal starts with its defaults, which
  // echo what is typed: hiding the password is up to the client.
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0) << "forkpty: " << std::strerror(errno);
  // execve returns only if it fails. _exit then ends the child without running the test program's
  // exit handlers, and 127 fails the check for exit code 2 below.
  if (pid == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // One limit for everything that follows: both reads and the wait for the end share these 60
  // seconds.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string shown;
  // Reads what the terminal shows until want appears or the program ends.
  auto readUntil = [&](const std::string& want) {
    // Searches all the text collected so far, not just the last piece, so a prompt split over two
    // reads is still found.
    while (shown.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{terminal, POLLIN, 0};
      // Waits at most 100 ms at a time, so that the deadline is looked at again even when the
      // terminal stays silent.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(terminal, buf, sizeof buf);
      if (n <= 0) return;  // the program ended (EIO once the other side closes)
      shown.append(buf, static_cast<std::size_t>(n));
    }
  };
  // Nothing is typed before the prompt shows: text sent while the terminal still echoes would
  // appear in the output and fail the check below.
  readUntil("Password for alice: ");
  EXPECT_NE(shown.find("Password for alice: "), std::string::npos) << shown;
  const std::string typed = "s3cret horse\n";
  ASSERT_EQ(::write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  // The wanted text is the byte 1 followed by "never" (n is no hex digit, so the escape stops
  // there). The client is not expected to print it, so reading goes on until the terminal closes
  // or time runs out.
  readUntil("\x01never");  // to the end
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // If the loop above already collected the child, this call returns -1, not 0, and status keeps
  // its value. 0 means the client is still running at the deadline, so it is killed and collected
  // to leave no process behind.
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    // Does not leave the test, so the terminal is still closed afterwards.
    ADD_FAILURE() << "the client did not end: " << shown;
  }
  ::close(terminal);
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << "the password was shown: " << shown;
  EXPECT_NE(shown.find("cannot reach the agent"), std::string::npos) << shown;
  // Code 2 shows that the typed password was taken and the client went on to dial; an empty one
  // would have ended with 1. WIFEXITED comes first because a killed client has no exit code.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << shown;
}

// The agent's --help says what it is and ends, instead of starting the service.
TEST_F(ToolArgumentsTest, AgentHelpExplainsAndEnds) {
  for (const std::string arg : {"--help", "-h"}) {
    SCOPED_TRACE(arg);
    // The 0 and the empty list just fill the row; the checks follow here.
    auto r = Run({"agent help", AGENT_PATH, {arg}, 0, {}});
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "the identity agent of this device")) << r.out;
    EXPECT_TRUE(Contains(r.out, "service manager")) << r.out;
  }
  EXPECT_FALSE(fs::exists(tmp_ / "programdata")) << "the service started";
}

// Every code a tool exits with is in its own --help.
TEST_F(ToolArgumentsTest, HelpListsEveryExitCode) {
  // The texts are written out by hand, so a new exit code of a tool is checked only once it is
  // added here.
  const std::vector<std::pair<std::string, std::vector<std::string>>> tools = {
      {ENROLL_PATH, {"0 enrolled", "1 enrolment failed", "2 already enrolled", "64 bad command line"}},
      {DEVCLOUD_PATH, {"0 success", "1 failure", "64 bad command"}},
      {CREDCLIENT_PATH,
       {"0 success", "1 local failure", "2 agent unreachable", "3 agent proof", "4 agent not ready", "10+N",
        "64 bad command line"}},
      {STATUS_PATH, {"0 healthy", "1 degraded", "2 device removed", "64 bad command line"}},
  };
  for (const auto& [program, codes] : tools) {
    SCOPED_TRACE(program);
    auto r = Run({"help", program, {"--help"}, 0, {}});
    EXPECT_EQ(r.rc, 0) << r.out;
    for (const auto& code : codes) EXPECT_TRUE(Contains(r.out, code)) << "no '" << code << "' in: " << r.out;
  }
}

}  // namespace
