/*
 * Gives each test a private directory tree and runs the system's programs against it, so that
 * state passes between the processes through files under one root. Env() points every child at
 * that tree; Run() starts a tool, waits for it and collects its output, while the cloud and the
 * agent are held as long-lived processes. The order is StartCloud, Enroll, StartAgent: enrolment
 * uses the port the cloud printed, and approving the device uses the id that enrolment left in the
 * cloud's folder. StartApproved runs that whole chain. The agent is observed from outside, through
 * its log, its data folder and the account files.
 */
#pragma once
// The whole system in temporary folders: the development cloud, an enrolled data folder, the
// agent and the sign-in client as real processes, each child killed when the test ends.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/account_line.hpp"
#include "fakes/process.hpp"
#include "fakes/temp_dir.hpp"

// POSIX leaves the declaration of this variable to the program, and it has to stand at global
// scope, outside the namespaces below.
extern char** environ;

namespace e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using fakes::Process;
using fakes::WaitFor;

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
using fakes::AccountField;
// Counts occurrences that do not overlap: "aa" is found twice in "aaaa", at 0 and 2. The part must
// not be empty, because the search moves on by its length.
inline int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

struct RunResult {
  int rc = -1;
  std::string out;
};

// Initialised by position, so a user given with four values is Active with the general privilege.
// StartCloud pastes the strings into JSON as they are, so they must hold no double quotes or
// backslashes.
struct DirectoryUser {
  std::string id, username, password, fullName, status = "Active", privilege = "general";
};

class Sandbox {
 public:
  // The directory file, the server and the enrolment tool are all given this one value.
  static constexpr const char* kTenant = "e2e-tenant";

  Sandbox() {
    for (const char* sub : {"programdata", "run", "registry", "cloud", "logs", "accounts/etc"}) {
      fs::create_directories(root_ / sub);
    }
    // A minimal set of account databases. A group passed to AddLocalAccount has to be one of those
    // listed here, and staff is the primary group of each account it makes.
    const fs::path etc = root_ / "accounts/etc";
    fakes::WriteText(etc / "passwd", "root:x:0:0:root:/root:/bin/sh\n");
    fakes::WriteText(etc / "group", "root:x:0:\nsudo:x:27:\nusers:x:100:\nstaff:x:50:\n");
    fakes::WriteText(etc / "shadow", "root:*:19000:0:99999:7:::\n");
    fakes::WriteText(etc / "gshadow", "root:*::\nsudo:*::\nusers:*::\nstaff:*::\n");
    fakes::WriteText(etc / "login.defs", "UID_MIN 1000\nUID_MAX 60000\n");
    // Mode 0600, as only the owner may read password hashes.
    fs::permissions(etc / "shadow", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(etc / "gshadow", fs::perms::owner_read | fs::perms::owner_write);
  }
  // The agent goes first, so it does not spend its last moments reacting to a vanished cloud, and
  // both are gone before root_ is destroyed.
  ~Sandbox() {
    agent_.reset();
    cloud_.reset();
  }

  fs::path Root() const { return root_.path(); }
  fs::path D() const { return root_ / "programdata/Brennock/OrbixIdentityAgent"; }
  fs::path Etc() const { return root_ / "accounts/etc"; }
  fs::path Cloud() const { return root_ / "cloud"; }
  std::string AgentLog() const { return fakes::ReadText(D() / "log/service.log"); }
  // What the agent logged after Mark() returned mark: markers of an event read after the event.
  std::size_t Mark() const { return AgentLog().size(); }
  // The mark is a byte offset into the log; a log that has not grown past it gives an empty
  // string.
  std::string AgentLogSince(std::size_t mark) const {
    const std::string log = AgentLog();
    return mark < log.size() ? log.substr(mark) : "";
  }
  std::string Uploads(const std::string& channel) const {
    return fakes::ReadText(Cloud() / "uploads" / device_ / (channel + ".jsonl"));
  }
  const std::string& Device() const { return device_; }
  int Port() const { return port_; }

  // The test's own environment without the variables that would steer a child, followed by the
  // sandbox's values. The old entries are dropped, not just overridden, because with two entries
  // of one name a lookup may find the inherited one.
  std::vector<std::string> Env() const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      bool drop = false;
      // These are prefixes: "ORBIX_" removes a whole family, while an entry ending in "=" removes
      // one variable. An inherited proxy could draw the loopback connections away from the
      // development cloud.
      for (const char* k : {"PROGRAMDATA=", "ORBIX_", "SSL_CERT_", "HTTPS_PROXY=", "HTTP_PROXY=", "https_proxy=",
                            "http_proxy=", "ASAN_OPTIONS="}) {
        drop = drop || kv.rfind(k, 0) == 0;
      }
      if (!drop) env.push_back(kv);
    }
    env.push_back("PROGRAMDATA=" + (root_ / "programdata").string());
    env.push_back("ORBIX_PIPE_DIR=" + (root_ / "run").string());
    env.push_back("ORBIX_REGISTRY_ROOT=" + (root_ / "registry").string());
    env.push_back("ORBIX_ACCOUNTS_ROOT=" + (root_ / "accounts").string());
    env.push_back("SSL_CERT_FILE=" + (Cloud() / "ca.pem").string());
    // Leaks at exit of a killed child are not what these tests look at.
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    return env;
  }

  RunResult Run(std::vector<std::string> argv, const std::optional<std::string>& input = std::nullopt,
                std::chrono::milliseconds limit = 60s) {
    // Each run gets its own numbered file, starting with run-1.out, so no output overwrites
    // another and all of it stays in the logs folder for a later search.
    const fs::path out = root_ / "logs" / ("run-" + std::to_string(++runs_) + ".out");
    Process p(std::move(argv), Env(), out, input);
    RunResult r;
    r.rc = p.Wait(limit);
    r.out = fakes::ReadText(out);
    return r;
  }

  // A local account made by the shadow tools in the accounts root.
  void AddLocalAccount(const std::string& name, int uid, const std::string& fullName, const std::string& group) {
    // With --prefix the tool edits the files under the sandbox instead of the machine's own. -M
    // makes no home directory and -N no group named after the user.
    auto r = Run({"/usr/sbin/useradd", "--prefix", (root_ / "accounts").string(), "-M", "-N", "-g", "staff", "-s",
                  "/bin/sh", "-u", std::to_string(uid), "-c", fullName, "-G", group, name});
    // A fatal assertion leaves only this function, which must return void for it; the calling test
    // carries on.
    ASSERT_EQ(r.rc, 0) << r.out;
  }

  void StartCloud(const std::vector<DirectoryUser>& users) {
    std::string list;
    for (const auto& u : users) {
      if (!list.empty()) list += ",";
      list += R"({"id":")" + u.id + R"(","username":")" + u.username + R"(","password":")" + u.password +
              R"(","full_name":")" + u.fullName + R"(","status":")" + u.status + R"(","privilege":")" + u.privilege +
              R"(","version":1})";
    }
    fakes::WriteText(Cloud() / "directory.json", std::string(R"({"tenant":")") + kTenant + R"(","users":[)" + list + "]}");
    ServeCloud();
  }
  // Starts the cloud again on the port it had (the agent keeps that address).
  void ServeCloud() {
    const fs::path out = root_ / "logs" / "devcloud.out";
    // Must come before the new process starts: the ready line of an earlier run would otherwise
    // end the wait below at once.
    std::filesystem::remove(out);
    // On the first start port_ is 0, which lets the system choose a free port; a restart passes
    // the number learnt then.
    cloud_ = std::make_unique<Process>(
        std::vector<std::string>{DEVCLOUD_PATH, "serve", "--state", Cloud().string(), "--port", std::to_string(port_),
                                 "--admin-port", "0", "--files-port", "0", "--tenant", kTenant},
        Env(), out);
    std::smatch m;
    ASSERT_TRUE(WaitFor([&] {
      const std::string text = fakes::ReadText(out);
      static const std::regex ready("orbix-devcloud ready port=([0-9]+)");
      if (!std::regex_search(text, m, ready)) return false;
      // The match refers into text, which lives only in this lambda, so the number is taken out
      // before returning.
      port_ = std::stoi(m[1]);
      return true;
    })) << fakes::ReadText(out);
  }
  // Requires a clean exit. port_ is kept, so ServeCloud can follow.
  void StopCloud() {
    ASSERT_EQ(cloud_->Terminate(30s), 0);
    cloud_.reset();
  }

  void Enroll() {
    auto r = Run({ENROLL_PATH, "--tenant", kTenant, "--domain", "127.0.0.1:" + std::to_string(port_), "--status", "init",
                  "--cloud-state", Cloud().string()});
    ASSERT_EQ(r.rc, 0) << r.out;
    // The device id is the file name without its extension. This relies on one enrolled device per
    // sandbox, as a later entry would replace an earlier one.
    for (const auto& e : fs::directory_iterator(Cloud() / "devices")) device_ = e.path().stem().string();
    ASSERT_FALSE(device_.empty());
    // Sign-ins fall back to the local databases after one second of directory silence.
    fakes::WriteText(D() / "login_timeout", "1");
  }

  void StartAgent(const std::vector<std::string>& extraEnv = {}) {
    auto env = Env();
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // Taken before the launch, so that StopAgent judges this run alone and not the log lines of an
    // agent that ran earlier in the same sandbox.
    agentStart_ = Mark();
    agent_ = std::make_unique<Process>(std::vector<std::string>{AGENT_PATH}, env, root_ / "logs" / "agent.out");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(root_ / "run" / "velkorn-service"); })) << AgentLog();
  }
  // Valid only between StartAgent and StopAgent.
  Process& Agent() { return *agent_; }
  // Stops the agent; a stop that gave up on a thread after its limit is a failure of the test,
  // although the process still exits 0.
  int StopAgent() {
    const int rc = agent_->Terminate(30s);
    agent_.reset();
    EXPECT_FALSE(Contains(AgentLogSince(agentStart_), "stopping service timeout"))
        << "a thread ignored the stop:\n" << AgentLogSince(agentStart_);
    return rc;
  }

  RunResult Admin(std::vector<std::string> args, const std::optional<std::string>& input = std::nullopt) {
    std::vector<std::string> argv{DEVCLOUD_PATH, "admin", "--state", Cloud().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(std::move(argv), input);
  }
  RunResult Cred(std::vector<std::string> args, const std::optional<std::string>& input = std::nullopt) {
    std::vector<std::string> argv{CREDCLIENT_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(std::move(argv), input);
  }
  // The password goes in through standard input, not the argument list; the result's rc is the
  // client's exit code.
  RunResult SignIn(const std::string& user, const std::string& password) {
    return Cred({"signin", "--user", user, "--password-stdin"}, password + "\n");
  }

  // Enrolled, running, approved by the cloud, connected and holding the master key.
  void StartApproved(const std::vector<DirectoryUser>& users) {
    StartCloud(users);
    Enroll();
    StartAgent();
    auto r = Admin({"set-status", "--device", device_, "--status", "updated", "--notify", "approve"});
    ASSERT_EQ(r.rc, 0) << r.out;
    // The file in the data folder shows that the approval reached the agent; the status command
    // after it has to succeed as well before sign-ins are tried.
    ASSERT_TRUE(WaitFor([&] { return fakes::ReadText(D() / "device_status") == "approved"; })) << AgentLog();
    ASSERT_TRUE(WaitFor([&] { return Cred({"status"}).rc == 0; })) << AgentLog();
  }

  std::string AccountLine(const std::string& file, const std::string& name) const {
    const std::string text = fakes::ReadText(Etc() / file);
    // The newline in front and the colon behind make the match exact: "alicia" finds neither
    // "alicia-1" nor a longer name ending in it. The first line of the file has no newline before
    // it and is tested separately.
    const auto at = text.find("\n" + name + ":");
    const auto start = text.rfind(name + ":", 0) == 0 ? 0 : (at == std::string::npos ? at : at + 1);
    if (start == std::string::npos) return "";
    // Without a closing newline the count becomes huge and substr stops at the end of the text.
    return text.substr(start, text.find('\n', start) - start);
  }

 private:
  fakes::TempDir root_;
  std::unique_ptr<Process> cloud_;
  std::unique_ptr<Process> agent_;
  std::string device_;
  std::size_t agentStart_ = 0;
  int port_ = 0;
  int runs_ = 0;
};

}  // namespace e2e
