#pragma once
// An in-memory WebSocket connection: the test pushes incoming frames and reads what was
// written; writes can be held back to play a stalled peer.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "websocket/connection.hpp"

namespace websocket_test {

class FakeConnection final : public websocket::ConnectionInterface {
 public:
  void Push(int type, std::string data) {
    std::lock_guard g(m_);
    incoming_.push_back({type, std::move(data)});
    cv_.notify_all();
  }
  void PushText(std::string data) { Push(websocket::kTextMessage, std::move(data)); }

  core::Status Close() override {
    std::lock_guard g(m_);
    closed_ = true;
    cv_.notify_all();
    return core::Ok();
  }
  // The peer vanished: reads and writes fail as on a reset connection, not as ended on purpose.
  void Break() {
    std::lock_guard g(m_);
    closed_ = broken_ = true;
    cv_.notify_all();
  }

  core::Result<websocket::Frame> ReadMessage() override {
    std::unique_lock g(m_);
    cv_.wait(g, [&] { return closed_ || !incoming_.empty(); });
    if (!incoming_.empty()) {
      auto f = std::move(incoming_.front());
      incoming_.pop_front();
      cv_.notify_all();
      return f;
    }
    return core::Fail(endError());
  }

  core::Status WriteMessage(int type, std::string_view data) override {
    std::unique_lock g(m_);
    ++writesStarted_;
    cv_.notify_all();
    cv_.wait(g, [&] { return closed_ || !stalled_; });
    if (closed_) return core::Fail(endError());
    if (failWrites_) return core::Fail("broken pipe");
    written_.push_back({type, std::string(data)});
    cv_.notify_all();
    return core::Ok();
  }

  void Stall(bool on) {
    std::lock_guard g(m_);
    stalled_ = on;
    cv_.notify_all();
  }
  void FailWrites() {
    std::lock_guard g(m_);
    failWrites_ = true;
  }

  std::vector<websocket::Frame> Written() {
    std::lock_guard g(m_);
    return written_;
  }

  // Waits (bounded) until pred holds over (writesStarted, written, incoming left).
  template <typename Pred>
  bool WaitUntil(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock g(m_);
    return cv_.wait_for(g, limit, [&] { return pred(writesStarted_, written_, incoming_.size()); });
  }

 private:
  core::Error endError() const {
    if (broken_) return core::Error("connection reset by peer");
    return core::Wrapf(websocket::kConnectionClosed, "use of closed network connection");
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<websocket::Frame> incoming_;
  std::vector<websocket::Frame> written_;
  int writesStarted_ = 0;
  bool stalled_ = false;
  bool failWrites_ = false;
  bool closed_ = false;
  bool broken_ = false;
};

}  // namespace websocket_test
