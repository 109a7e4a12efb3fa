// The upgrade offer handled where the agent handles it: on the thread that dispatches every cloud
// message of the session, against a package server on the loopback address.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "fakes/log_capture.hpp"
#include "fakes/temp_dir.hpp"
#include "handler/device_handlers.hpp"
#include "handler/log.hpp"
#include "utils/config.hpp"
#include "websocket/conversation.hpp"
#include "websocket/fake_connection.hpp"
#include "websocket/test_server.hpp"

namespace {

using namespace std::chrono_literals;

const std::string kPackage = "package bytes of build 202, a little longer than a line";

bool WaitUntil(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class DeviceUpgradeSession : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::ResetConfigCache();
    const size_t half = kPackage.size() / 2;
    server_.Set("/stalled.deb", {200, kPackage.substr(0, half), kPackage.size() - half, true});
    conv_->Reset();
    conv_->SetConn(conn_);
  }
  void TearDown() override {
    conv_->Stop();
    (void)conn_->Close();
    if (run_.valid()) run_.wait();
    utils::ResetConfigCache();
  }

  void Route(auto_update::DownloadLimits limits) {
    conv_->SetRouteMap({{"deviceUpgrade", std::make_shared<handler::DeviceUpgrade>(std::move(limits))},
                        {"user", std::make_shared<websocket::HandlerFunc>([this](std::string_view) { ++users_; })}});
  }
  void Offer() {
    conn_->PushText(R"({"channel":"deviceUpgrade","data":{"major":"1","minor":"0","hotfix":"0","build_number":"202",)"
                    R"("url":")" + server_.Url("/stalled.deb") + R"(","checksum":"0123456789abcdef0123456789abcdef"}})");
  }

  fakes::DataFolder d_;
  fakes::ScopedEnv noProxy_{"no_proxy", "127.0.0.1,localhost"};
  fakes::ScopedEnv noProxyUpper_{"NO_PROXY", "127.0.0.1,localhost"};
  fakes::LogCapture logs_{"lib_handler=5", [] { handler::Log(); }};
  websocket_test::FileServer server_;
  std::shared_ptr<websocket::conversation> conv_ = std::make_shared<websocket::conversation>();
  websocket::ScopedConversation scoped_{conv_};
  std::shared_ptr<websocket_test::FakeConnection> conn_ = std::make_shared<websocket_test::FakeConnection>();
  std::future<void> run_;
  std::atomic<int> users_{0};
};

// The package server sends half the package and falls silent: the download fails after the
// stall limit and the "user" answer that came next is handled.
TEST_F(DeviceUpgradeSession, StalledDownloadFailsAndTheNextMessageIsHandled) {
  auto_update::DownloadLimits limits;
  limits.stallTime = 1s;
  Route(limits);
  run_ = std::async(std::launch::async, [this] { conv_->Run(); });
  const auto start = std::chrono::steady_clock::now();
  Offer();
  conn_->PushText(R"({"channel":"user","data":{"users":[]}})");
  ASSERT_TRUE(WaitUntil([&] { return users_ == 1; }, 30s)) << logs_.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, limits.stallTime + 20s);
  EXPECT_TRUE(logs_.Contains("Failed to update")) << logs_.Text();
}

// The session ends while the download hangs: the download is abandoned and the session's
// threads end within seconds.
TEST_F(DeviceUpgradeSession, SessionEndAbandonsAStalledDownload) {
  auto_update::DownloadLimits limits;
  limits.stallTime = 1h;
  Route(limits);
  run_ = std::async(std::launch::async, [this] { conv_->Run(); });
  Offer();
  ASSERT_TRUE(WaitUntil([&] { return server_.Requests().size() == 1; }));
  ASSERT_EQ(run_.wait_for(200ms), std::future_status::timeout);
  const auto start = std::chrono::steady_clock::now();
  conn_->Break();
  ASSERT_EQ(run_.wait_for(60s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(logs_.Contains("download abandoned at stop")) << logs_.Text();
}

}  // namespace
