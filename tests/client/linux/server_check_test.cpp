// Who serves the socket, on Linux: the peer's credentials and the socket file. The impostor is
// a real process of another user (nobody, started through setpriv), as a local user could run
// one; the agent's own listener stands for root's server. Needs root, as the test run has.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "client/pipe_client.hpp"
#include "fakes/process.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/local_socket.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

struct Case {
  const char* name;
  bool impostor;        // served by a process of nobody, else by root
  uid_t fileOwner;      // the socket file's owner after the server made it
  mode_t fileMode;      // and its mode
  const char* refusal;  // "" when the client goes ahead
};

TEST(LinuxServerCheck, PeerAndSocketFileMustBeRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
  const Case cases[] = {
      {"a process of nobody, its socket file handed to root", true, 0, 0600, "served by a process of user 65534"},
      {"a process of nobody with its own socket file", true, kNobody, 0600, "served by a process of user 65534"},
      {"root's server, the socket file handed to nobody", false, kNobody, 0600, "the socket file belongs to user 65534"},
      {"root's server, the socket file writable by all", false, 0, 0666, "writable by others (mode 666)"},
      {"root's server, the socket file writable by its group", false, 0, 0620, "writable by others (mode 620)"},
      {"root's server as it makes its socket", false, 0, 0600, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::TempDir dir;
    const fs::path run = dir / "run";
    fs::create_directories(run);
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    ASSERT_EQ(::chown(run.c_str(), kNobody, kNobody), 0);
    const fs::path path = run / "velkorn-service";

    std::unique_ptr<fakes::Process> impostor;
    std::unique_ptr<platform::LocalListener> listener;
    const fs::path out = dir / "impostor.out";
    if (c.impostor) {
      impostor = std::make_unique<fakes::Process>(
          std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   PIPE_IMPOSTOR_PATH, path.string()},
          std::vector<std::string>{"PATH=/usr/bin:/bin"}, out);
      ASSERT_TRUE(fakes::WaitFor([&] { return fakes::ReadText(out).find("listening") != std::string::npos; }, 30s))
          << fakes::ReadText(out);
    } else {
      auto l = platform::ListenLocal(path);
      ASSERT_TRUE(l) << l.error().Message();
      listener = std::move(*l);
    }
    ASSERT_EQ(::chown(path.c_str(), c.fileOwner, c.fileOwner), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.fileMode), 0);

    auto dialled = client::PipeClient::Dial(path);
    if (*c.refusal == '\0') {
      EXPECT_TRUE(dialled) << dialled.error().Message();
      continue;
    }
    ASSERT_FALSE(dialled);
    EXPECT_TRUE(core::Is(dialled.error(), client::kNotTheAgent));
    EXPECT_NE(dialled.error().Message().find(c.refusal), std::string::npos) << dialled.error().Message();
    if (impostor) {
      ASSERT_EQ(impostor->Wait(30s), 0) << fakes::ReadText(out);
      EXPECT_NE(fakes::ReadText(out).find("received 0 bytes"), std::string::npos) << fakes::ReadText(out);
    }
  }
}

}  // namespace
