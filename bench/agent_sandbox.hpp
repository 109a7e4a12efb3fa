#pragma once
// The release agent, the development cloud and the enrolment tool in a temporary sandbox: data
// folder, pipe folder, registry, an accounts root made like a small machine's, and the cloud's
// directory. Shared by the benchmarks that run the agent as a process; failures throw.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "client/pipe_client.hpp"
#include "fakes/process.hpp"
#include "logger/rotate_log_writer.hpp"
#include "platform/local_socket.hpp"

extern "C" char** environ;

namespace bench {

namespace sandbox_fs = std::filesystem;

inline std::string ReadText(const sandbox_fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void WriteText(const sandbox_fs::path& p, const std::string& text) {
  sandbox_fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A user of the cloud's directory; an adopted one already has a local account (made with
// useradd before the directory's first answer), as on a machine an administrator set up.
struct DirectoryUser {
  std::string id;
  std::string name;
  std::string password;
  std::string fullName;
  bool adopted = false;
  int uid = 0;  // of the adopted local account
};

class AgentSandbox {
 public:
  explicit AgentSandbox(std::vector<DirectoryUser> users) : users_(std::move(users)) {
    char tmpl[] = "/tmp/orbix-bench-XXXXXX";
    root_ = mkdtemp(tmpl);
    for (const char* sub : {"programdata", "run", "registry", "cloud", "logs"}) sandbox_fs::create_directories(root_ / sub);
    const sandbox_fs::path etc = root_ / "accounts/etc";
    WriteText(etc / "passwd",
              "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
              "sshd:x:105:65534::/run/sshd:/usr/sbin/nologin\n");
    WriteText(etc / "group", "root:x:0:\ndaemon:x:1:\nstaff:x:50:\nsudo:x:27:\nusers:x:100:\nnogroup:x:65534:\n");
    WriteText(etc / "shadow", "root:*:19000:0:99999:7:::\ndaemon:*:19000:0:99999:7:::\nsshd:!:19000::::::\n");
    WriteText(etc / "gshadow", "root:*::\ndaemon:*::\nstaff:*::\nsudo:*::\nusers:*::\nnogroup:*::\n");
    WriteText(etc / "login.defs", "UID_MIN 1000\nUID_MAX 60000\n");
    sandbox_fs::permissions(etc / "shadow", sandbox_fs::perms::owner_read | sandbox_fs::perms::owner_write);
    sandbox_fs::permissions(etc / "gshadow", sandbox_fs::perms::owner_read | sandbox_fs::perms::owner_write);
    std::string directory = R"({"tenant":"bench","users":[)";
    for (std::size_t i = 0; i < users_.size(); ++i) {
      const auto& u = users_[i];
      if (i > 0) directory += ",";
      directory += R"({"id":")" + u.id + R"(","username":")" + u.name + R"(","password":")" + u.password +
                   R"(","full_name":")" + u.fullName + R"(","status":"Active","privilege":"general","version":1})";
    }
    WriteText(root_ / "cloud/directory.json", directory + "]}");
    for (const auto& [k, v] : Vars()) setenv(k.c_str(), v.c_str(), 1);
  }
  ~AgentSandbox() {
    StopAgent();
    cloud_.reset();
    sandbox_fs::remove_all(root_);
  }
  AgentSandbox(const AgentSandbox&) = delete;
  AgentSandbox& operator=(const AgentSandbox&) = delete;

  std::vector<std::pair<std::string, std::string>> Vars() const {
    return {{"PROGRAMDATA", (root_ / "programdata").string()}, {"ORBIX_PIPE_DIR", (root_ / "run").string()},
            {"ORBIX_REGISTRY_ROOT", (root_ / "registry").string()},
            {"ORBIX_ACCOUNTS_ROOT", (root_ / "accounts").string()},
            {"SSL_CERT_FILE", (root_ / "cloud/ca.pem").string()}};
  }
  static std::vector<std::string> Env() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    return env;
  }
  static std::string Bin(const std::string& rel) { return std::string(BUILD_ROOT) + "/" + rel; }

  int Run(std::vector<std::string> argv) {
    fakes::Process p(std::move(argv), Env(), root_ / "logs/run.out");
    return p.Wait(std::chrono::seconds(60));
  }

  // The adopted local accounts, the cloud and the enrolled device.
  void StartCloudAndEnrol() {
    for (const auto& u : users_) {
      if (!u.adopted) continue;
      if (Run({"/usr/sbin/useradd", "--prefix", (root_ / "accounts").string(), "-M", "-N", "-g", "staff", "-s",
               "/bin/sh", "-u", std::to_string(u.uid), "-c", u.name, u.name}) != 0) {
        throw std::runtime_error("useradd --prefix failed: " + ReadText(root_ / "logs/run.out"));
      }
    }
    cloud_ = std::make_unique<fakes::Process>(
        std::vector<std::string>{Bin("tools/devcloud/orbix-devcloud"), "serve", "--state", (root_ / "cloud").string(),
                                 "--port", "0", "--admin-port", "0", "--files-port", "0", "--tenant", "bench",
                                 "--iterations", "1000"},
        Env(), root_ / "logs/devcloud.out");
    int port = 0;
    if (!fakes::WaitFor([&] {
          std::smatch m;
          const std::string text = ReadText(root_ / "logs/devcloud.out");
          static const std::regex ready("orbix-devcloud ready port=([0-9]+)");
          if (!std::regex_search(text, m, ready)) return false;
          port = std::stoi(m[1]);
          return true;
        })) {
      throw std::runtime_error("the development cloud did not start");
    }
    if (Run({Bin("tools/enroll/orbix-enroll"), "--tenant", "bench", "--domain", "127.0.0.1:" + std::to_string(port),
             "--status", "init", "--cloud-state", (root_ / "cloud").string()}) != 0) {
      throw std::runtime_error("enrolment failed: " + ReadText(root_ / "logs/run.out"));
    }
    for (const auto& e : sandbox_fs::directory_iterator(root_ / "cloud/devices")) device_ = e.path().stem().string();
    if (device_.empty()) throw std::runtime_error("enrolment left no device at the cloud");
  }

  // Starts the agent; seconds until its pipe accepts a connection.
  double StartAgent() {
    const auto t0 = std::chrono::steady_clock::now();
    agent_ = std::make_unique<fakes::Process>(std::vector<std::string>{Bin("src/orbix-agent")}, Env(),
                                              root_ / "logs/agent.out");
    const auto pipe = root_ / "run" / "velkorn-service";
    if (!fakes::WaitFor([&] { return static_cast<bool>(platform::DialLocal(pipe)); }, std::chrono::seconds(30))) {
      throw std::runtime_error("the agent's pipe did not come up");
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  void StopAgent() {
    if (agent_) agent_->Terminate(std::chrono::seconds(30));
    agent_.reset();
  }

  // The cloud approves the device; returns once the agent is connected and holds the master key.
  void ApproveAndConnect() {
    if (Run({Bin("tools/devcloud/orbix-devcloud"), "admin", "--state", (root_ / "cloud").string(), "set-status",
             "--device", device_, "--status", "updated", "--notify", "approve"}) != 0) {
      throw std::runtime_error("approval failed");
    }
    if (!fakes::WaitFor([&] {
          auto c = client::PipeClient::Dial(client::DefaultPipePath());
          if (!c) return false;
          auto ws = (*c)->CheckWebsocketConnected();
          auto mk = (*c)->CheckMasterKey();
          return ws && *ws && mk && *mk;
        })) {
      throw std::runtime_error("the agent did not connect");
    }
  }

  // Everything above in turn: an enrolled, approved and connected agent.
  void Prepare() {
    StartCloudAndEnrol();
    StartAgent();
    ApproveAndConnect();
  }

  int AgentPid() const { return agent_->Pid(); }
  const sandbox_fs::path& Root() const { return root_; }
  // The service log with every file it was rotated into, oldest first: a run of a few thousand
  // sign-ins rotates it several times, and counts of its lines must not shrink meanwhile.
  std::string AgentLog() const {
    const auto log = (root_ / "programdata/Brennock/OrbixIdentityAgent/log/service.log").string();
    std::string text;
    for (int n = logger::kMaxRotatedFiles; n >= 1; --n) text += ReadText(log + "_" + std::to_string(n));
    return text + ReadText(log);
  }
  // The user's line of the accounts root's passwd file; empty when there is none.
  std::string PasswdLine(const std::string& name) const {
    std::istringstream in(ReadText(root_ / "accounts/etc/passwd"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(name + ":", 0) == 0) return line;
    }
    return "";
  }

 private:
  std::vector<DirectoryUser> users_;
  sandbox_fs::path root_;
  std::string device_;
  std::unique_ptr<fakes::Process> cloud_, agent_;
};

}  // namespace bench
