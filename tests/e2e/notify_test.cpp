// The agent as a Type=notify service: with NOTIFY_SOCKET pointing at the test's own datagram
// socket it says READY=1 only once the sign-in pipe takes clients, names its state in STATUS=
// lines as it changes (waiting for approval, connected, removed, idle and why),
// and STOPPING=1 at the stop.
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>

#include "e2e/sandbox.hpp"
#include "platform/local_socket.hpp"

namespace e2e {
namespace {

const DirectoryUser kDave{"u-1", "dave", "Dave-pass-1", "Dave Davies"};

// The service manager's end of the notification socket. Each datagram is kept in order of
// arrival; when READY=1 arrives the pipe is dialled at once, before anything else happens.
class Notifications {
 public:
  Notifications(fs::path socket, fs::path pipe) : path_(std::move(socket)), pipe_(std::move(pipe)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path_;
    reader_ = std::jthread([this](std::stop_token st) {
      char buf[4096];
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) continue;
        std::string message(buf, static_cast<std::size_t>(n));
        if (message == "READY=1") pipeTakesClients_ = platform::DialLocal(pipe_).has_value();
        std::lock_guard lock(mu_);
        messages_.push_back(std::move(message));
      }
    });
  }
  ~Notifications() {
    reader_.request_stop();
    reader_.join();
    ::close(fd_);
  }
  std::string Env() const { return "NOTIFY_SOCKET=" + path_.string(); }
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  bool Has(const std::string& message) const {
    const auto all = Messages();
    return std::find(all.begin(), all.end(), message) != all.end();
  }
  std::string Text() const {
    std::string all;
    for (const auto& m : Messages()) all += m + "\n";
    return all;
  }
  // Whether the pipe took a client at the moment READY=1 arrived.
  std::optional<bool> PipeTookClientAtReady() const {
    std::lock_guard lock(mu_);
    return pipeTakesClients_;
  }

 private:
  fs::path path_, pipe_;
  int fd_ = -1;
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
  std::optional<bool> pipeTakesClients_;
  std::jthread reader_;
};

TEST(Notify, ReadyOnceThePipeTakesClientsThenEveryStateOfTheCloudSession) {
  Sandbox box;
  Notifications n(box.Root() / "notify.sock", box.Root() / "run/velkorn-service");
  box.StartCloud({kDave});
  box.Enroll();
  box.StartAgent({n.Env()});
  const std::string cloud = "127.0.0.1:" + std::to_string(box.Port());
  ASSERT_TRUE(WaitFor([&] { return n.Has("READY=1"); })) << n.Text();
  EXPECT_EQ(n.PipeTookClientAtReady(), std::optional<bool>(true));

  struct Step {
    std::vector<std::string> admin;  // what the cloud's administrator does first, if anything
    std::string state;
  };
  for (const Step& s : std::vector<Step>{
           {{}, "STATUS=connected to " + cloud + ": waiting for approval"},
           {{"set-status", "--device", box.Device(), "--status", "updated", "--notify", "approve"},
            "STATUS=connected to " + cloud + ": approved"},
           {{"set-status", "--device", box.Device(), "--status", "console-removed", "--notify", "remove"},
            "STATUS=idle: removed from the directory"},
       }) {
    SCOPED_TRACE(s.state);
    if (!s.admin.empty()) {
      auto r = box.Admin(s.admin);
      ASSERT_EQ(r.rc, 0) << r.out;
    }
    ASSERT_TRUE(WaitFor([&] { return n.Has(s.state); })) << n.Text() << box.AgentLog();
  }
  // The start-up's own state came first, and READY=1 once.
  const auto all = n.Messages();
  EXPECT_EQ(all.front(), "STATUS=starting");
  EXPECT_EQ(std::count(all.begin(), all.end(), "READY=1"), 1) << n.Text();

  EXPECT_EQ(box.StopAgent(), 0);
  EXPECT_TRUE(WaitFor([&] { return n.Has("STOPPING=1"); })) << n.Text();
}

// A start that cannot go on settles idle: READY=1, so that systemd does not start it again and
// again, with the reason and what to do in its state. Only a start that never settles (its
// sign-in socket cannot be made) is never ready.
TEST(Notify, IdleStatesSayWhyAndASettledOneIsReady) {
  struct Case {
    const char* name;
    std::function<void(Sandbox&)> arrange;
    std::string state;  // after "STATUS=idle: "
    bool ready;
    std::vector<std::string> wrap;  // what runs the agent
  };
  // Locked memory refused as in a container without CAP_IPC_LOCK: no locked-memory allowance,
  // and for root no capability that overrides it.
  std::vector<std::string> noLocking{"/usr/bin/prlimit", "--memlock=0:0"};
  if (::geteuid() == 0) noLocking.insert(noLocking.begin(), {"/usr/bin/setpriv", "--bounding-set=-ipc_lock"});
  const auto enrolled = [](Sandbox& box) {
    box.StartCloud({kDave});
    box.Enroll();
  };
  const std::vector<Case> cases{
      {"no data folder", [](Sandbox&) {},
       "the data folder * is missing (the device is not enrolled): run orbix-enroll, then restart the agent", true, {}},
      {"a data folder any local user could swap",
       [&](Sandbox& box) {
         enrolled(box);
         fs::permissions(box.Root() / "programdata", fs::perms::all);
       },
       "the data folder is not safe to use (the folder **/programdata above the data folder is writable by other users (mode "
       "0777): refused)",
       true, {}},
      {"device status removed",
       [&](Sandbox& box) {
         enrolled(box);
         fakes::WriteText(box.D() / "device_status", "removed");
       },
       "removed from the directory", true, {}},
      {"memory that cannot be locked", enrolled,
       "memory cannot be locked (memLock: mlock: Operation not permitted): the agent keeps its keys in locked memory "
       "only; grant it the capability CAP_IPC_LOCK (in a container: systemd-nspawn --capability=CAP_IPC_LOCK, docker "
       "run --cap-add IPC_LOCK, LXC lxc.cap.keep) or a locked-memory limit (LimitMEMLOCK=) of at least 1 MiB, then "
       "restart the agent",
       true, noLocking},
      {"no pipe folder",
       [&](Sandbox& box) {
         enrolled(box);
         fs::remove_all(box.Root() / "run");
       },
       "", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    Notifications n(box.Root() / "notify.sock", box.Root() / "run/velkorn-service");
    c.arrange(box);
    auto env = box.Env();
    env.push_back(n.Env());
    std::vector<std::string> argv = c.wrap;
    argv.push_back(AGENT_PATH);
    Process agent(argv, env, box.Root() / "logs/agent.out");
    std::string expected = c.state;
    if (expected.empty()) {
      // The pipe cannot be made: the cloud session goes on, but the service is never ready.
      ASSERT_TRUE(WaitFor([&] { return Contains(n.Text(), "STATUS=not serving sign-ins: create ipc server failed"); }))
          << n.Text();
      ASSERT_TRUE(WaitFor([&] { return Contains(n.Text(), "STATUS=connected to "); })) << n.Text();
    } else {
      // "**" stands for the sandbox's root, "*" for the data folder.
      if (const auto root = expected.find("**"); root != std::string::npos) expected.replace(root, 2, box.Root().string());
      const auto star = expected.find('*');
      if (star != std::string::npos) expected.replace(star, 1, box.D().string());
      ASSERT_TRUE(WaitFor([&] { return n.Has("STATUS=idle: " + expected); })) << n.Text() << box.AgentLog();
      // READY=1 for a settled state comes right after it.
    }
    EXPECT_EQ(agent.Terminate(30s), 0);
    // Every datagram the agent sent has been read once its last one is.
    ASSERT_TRUE(WaitFor([&] { return n.Has("STOPPING=1"); })) << n.Text();
    EXPECT_EQ(n.Has("READY=1"), c.ready) << n.Text();
  }
}

}  // namespace
}  // namespace e2e
