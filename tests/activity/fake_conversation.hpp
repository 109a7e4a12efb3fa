#pragma once
// A conversation that keeps what is queued instead of sending it, answers with scripted
// errors, and counts Close calls. Installed as Conversation() for its lifetime.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "websocket/conversation.hpp"

namespace activity_test {

class FakeConversation final : public websocket::IConversation {
 public:
  struct Sent {
    std::string channel;
    std::string payload;
  };

  core::Status BufferEncoded(std::string_view channel, std::string payloadJson) override {
    std::function<void(std::string_view, const std::string&)> hook;
    {
      std::lock_guard lock(m_);
      hook = onBuffer;
    }
    // Runs outside the lock so a hook may call back into the code under test.
    if (hook) hook(channel, payloadJson);
    std::lock_guard lock(m_);
    ++attempts_;
    cv_.notify_all();
    if (!failures_.empty()) {
      auto err = failures_.front();
      failures_.pop_front();
      return core::Fail(err);
    }
    sent_.push_back({std::string(channel), std::move(payloadJson)});
    return core::Ok();
  }
  core::Status SendResponse() override { return core::Ok(); }
  void Reset() override {}
  void SetConn(std::shared_ptr<websocket::ConnectionInterface>) override {}
  void SetRouteMap(websocket::MessageRoute) override {}
  void Run() override {}
  void Stop() override {}
  core::Status Close() override {
    std::lock_guard lock(m_);
    ++closes_;
    cv_.notify_all();
    return core::Ok();
  }

  // The next queueing attempts fail with these errors, in order.
  void FailNext(core::Error err) {
    std::lock_guard lock(m_);
    failures_.push_back(std::move(err));
  }
  // Called with every queued envelope before it is accepted or refused.
  void SetOnBuffer(std::function<void(std::string_view, const std::string&)> hook) {
    std::lock_guard lock(m_);
    onBuffer = std::move(hook);
  }

  std::vector<Sent> sent() const {
    std::lock_guard lock(m_);
    return sent_;
  }
  int attempts() const {
    std::lock_guard lock(m_);
    return attempts_;
  }
  int closes() const {
    std::lock_guard lock(m_);
    return closes_;
  }
  // Waits until at least n attempts were made (true) or the limit passed.
  bool WaitForAttempts(int n, std::chrono::seconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return attempts_ >= n; });
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::function<void(std::string_view, const std::string&)> onBuffer;
  std::deque<core::Error> failures_;
  std::vector<Sent> sent_;
  int attempts_ = 0;
  int closes_ = 0;
};

// Installs a fresh FakeConversation as Conversation() for one test.
class ConversationFixture {
 public:
  ConversationFixture() : fake_(std::make_shared<FakeConversation>()), scope_(fake_) {}
  FakeConversation& conversation() { return *fake_; }

 private:
  std::shared_ptr<FakeConversation> fake_;
  websocket::ScopedConversation scope_;
};

}  // namespace activity_test
