// The client checks who serves the pipe before it sends anything: a server of another account
// than the one expected gets a closed connection and not one byte. Under Wine this is the
// default at work (the test runs as the Wine user, not as LocalSystem).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "client/pipe_client.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/local_socket.hpp"

namespace {

std::string Self() {
  auto self = platform::CurrentAccount();
  EXPECT_TRUE(self) << self.error().Message();
  return self ? *self : "";
}

// Accepts connections and counts what each sent before it hung up.
class CountingServer {
 public:
  explicit CountingServer(const std::filesystem::path& path) {
    auto l = platform::ListenLocal(path);
    EXPECT_TRUE(l) << l.error().Message();
    if (!l) return;
    listener_ = std::move(*l);
    thread_ = std::jthread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c) {
          if (core::Is(c.error(), platform::kListenerClosed)) return;
          std::fprintf(stderr, "accept: %s\n", c.error().Message().c_str());
          continue;
        }
        std::size_t total = 0;
        char buf[4096];
        for (;;) {
          auto n = (*c)->Read(buf);
          if (!n || *n == 0) break;
          total += *n;
        }
        std::lock_guard lock(m_);
        received_.push_back(total);
        ended_.notify_all();
      }
    });
  }
  ~CountingServer() {
    if (listener_) (void)listener_->Close();
  }
  // What the nth connection sent, once it ended; nullopt when it has not ended within a minute.
  std::optional<std::size_t> Received(std::size_t n) {
    std::unique_lock lock(m_);
    if (!ended_.wait_for(lock, std::chrono::minutes(1), [&] { return received_.size() >= n; })) return std::nullopt;
    return received_[n - 1];
  }

 private:
  std::unique_ptr<platform::LocalListener> listener_;
  std::mutex m_;
  std::condition_variable ended_;
  std::vector<std::size_t> received_;
  std::jthread thread_;
};

TEST(ServerCheck, AServerOfAnotherAccountIsRefusedBeforeAnythingIsSent) {
  fakes::TempDir dir;
#ifdef _WIN32
  const auto path = platform::PipePath("orbix-check-" + std::to_string(std::random_device{}() % 1000000));
#else
  const auto path = dir / "velkorn-service";
#endif
  CountingServer server(path);
  const std::string self = Self();
  // The agent's account where the test is not it (Wine, a Windows user), another user as root.
  const std::string other = self == platform::AgentAccount() ? "4242" : platform::AgentAccount();

  auto refused = client::PipeClient::Dial(path, other);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(core::Is(refused.error(), client::kNotTheAgent)) << refused.error().Message();
  EXPECT_NE(refused.error().Message().find(other), std::string::npos) << refused.error().Message();
  EXPECT_EQ(server.Received(1), std::optional<std::size_t>(0));

  // The same server as the account expected: the sign-in goes out, and the server that never
  // answers holds it only until the deadline.
  auto accepted = client::PipeClient::Dial(path, self);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  (*accepted)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  auto r = (*accepted)->SignIn("alice", "pw");
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), platform::kConnectionTimedOut)) << r.error().Message();
  accepted->reset();
  EXPECT_GT(server.Received(2).value_or(0), 0u);
}

}  // namespace
