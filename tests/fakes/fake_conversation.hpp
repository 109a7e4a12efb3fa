#pragma once
// A recording stand-in for the process-wide conversation, for tests of the components that
// send to the cloud or end a session. Install it with websocket::ScopedConversation:
//
//   auto fake = std::make_shared<fakes::FakeConversation>();
//   websocket::ScopedConversation scoped(fake);
//   ... code under test calls websocket::Conversation().BufferResponse(...) ...
//   EXPECT_EQ(fake->Sent()[0].channel, "user");
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "websocket/conversation.hpp"

namespace fakes {

class FakeConversation final : public websocket::IConversation {
 public:
  struct Sent {
    std::string channel;
    std::string payload;  // the payload's JSON text
    // Decodes the payload as a record.
    template <typename T>
    T As() const {
      return core::json::Decode<T>(payload).value();
    }
  };

  // Every later BufferResponse returns this result (nothing is recorded on failure), e.g.
  // core::kWebsocketTimeout or websocket::kMessageDropped.
  void FailWith(std::optional<core::Error> err) {
    std::lock_guard g(m_);
    fail_ = std::move(err);
  }

  std::vector<Sent> SentMessages() const {
    std::lock_guard g(m_);
    return sent_;
  }
  int Closes() const {
    std::lock_guard g(m_);
    return closes_;
  }
  const websocket::MessageRoute& Routes() const { return routes_; }

  core::Status BufferEncoded(std::string_view channel, std::string payloadJson) override {
    std::lock_guard g(m_);
    if (fail_) return core::Fail(*fail_);
    sent_.push_back({std::string(channel), std::move(payloadJson)});
    return core::Ok();
  }
  core::Status SendResponse() override { return core::Ok(); }
  void Reset() override {}
  void SetConn(std::shared_ptr<websocket::ConnectionInterface>) override {}
  void SetRouteMap(websocket::MessageRoute routeMap) override { routes_ = std::move(routeMap); }
  void Run() override {}
  void Stop() override {}
  core::Status Close() override {
    std::lock_guard g(m_);
    ++closes_;
    return core::Ok();
  }

 private:
  mutable std::mutex m_;
  std::vector<Sent> sent_;
  std::optional<core::Error> fail_;
  int closes_ = 0;
  websocket::MessageRoute routes_;
};

}  // namespace fakes
