#include "websocket/conversation.hpp"

#include <thread>
#include <utility>

#include "core/channel.hpp"
#include "protocol/message.hpp"
#include "protocol/records.hpp"
#include "websocket/log.hpp"

namespace websocket {
namespace {

constexpr std::string_view kMasked = "******";

}  // namespace

// The queues and stop signal of one run. A conversation that was never reset holds a stopped one.
struct conversation::Session {
  struct Outgoing {
    std::string envelope;
    // The envelope's channel and data as its text holds them, for the writer's log line.
    std::string channel;
    std::string data;
    std::function<void()> written;  // may be empty
  };
  core::Channel<std::string> requestBuffer{0};
  core::Channel<Outgoing> responseBuffer{1};
  std::stop_source ctx;

  void abort() { ctx.request_stop(); }
};

conversation::conversation(Limits limits) : limits_(limits), session_(std::make_shared<Session>()) {
  // With the signal already raised, messages sent before the first Reset are refused instead of
  // waiting for a writer that does not exist.
  session_->abort();
}

conversation::~conversation() = default;

// The shared pointer keeps the queues alive for a step or sender still using them when Reset swaps
// the Session.
std::shared_ptr<conversation::Session> conversation::session() const {
  std::lock_guard g(stateMutex_);
  return session_;
}

// The pointer is copied under the lock and used outside it; otherwise a blocked ReadMessage would
// keep Close from reaching the connection.
std::shared_ptr<ConnectionInterface> conversation::connection() const {
  std::lock_guard g(stateMutex_);
  return conn_;
}

// Running threads hold on to the old Session, so a Reset in mid-run would queue new messages where
// no writer looks.
void conversation::Reset() {
  auto fresh = std::make_shared<Session>();
  std::lock_guard g(stateMutex_);
  session_ = std::move(fresh);
}

void conversation::SetConn(std::shared_ptr<ConnectionInterface> conn) {
  std::lock_guard g(stateMutex_);
  conn_ = std::move(conn);
}

void conversation::SetRouteMap(MessageRoute routeMap) {
  std::lock_guard g(lock_);
  routeMap_ = std::move(routeMap);
}

void conversation::Stop() { session()->abort(); }

std::stop_token conversation::StopToken() const { return session()->ctx.get_token(); }

core::Status conversation::Close() {
  auto conn = connection();
  if (!conn) return core::Ok();
  return conn->Close();
}

core::Status conversation::BufferEncoded(std::string_view channel, std::string payloadJson) {
  return BufferEncodedThen(channel, std::move(payloadJson), nullptr);
}

core::Status conversation::BufferEncodedThen(std::string_view channel, std::string payloadJson,
                                             std::function<void()> written) {
  auto parsed = core::json::Parse(payloadJson);
  if (!parsed) return core::Fail(core::Errorf("Fail to dump message: {}", parsed.error()));
  // The payload is parsed once: the envelope takes the parsed value, and the log line its text.
  Session::Outgoing out{{}, std::string(channel), core::json::Dump(*parsed), std::move(written)};
  out.envelope = protocol::EncodeMessage(channel, std::move(*parsed));
  auto s = session();
  // A stopped run has no writer left: the queue refuses the message rather than hold it unsent.
  switch (s->responseBuffer.Send(std::move(out), s->ctx.get_token(), limits_.bufferTimeout)) {
    case core::SendResult::kSent:
      return core::Ok();
    case core::SendResult::kTimeout:
      return core::Fail(core::kWebsocketTimeout);
    case core::SendResult::kStopped:
    case core::SendResult::kClosed:
      break;
  }
  return core::Fail(kMessageDropped);
}

core::Status conversation::readConn() { return readStep(*session()); }
core::Status conversation::handleMessage() { return dispatchStep(*session()); }
core::Status conversation::SendResponse() { return writeStep(*session()); }

core::Status conversation::readStep(Session& s) {
  auto conn = connection();
  if (!conn) return core::Fail("no websocket connection");
  auto frame = conn->ReadMessage();
  if (!frame) return core::Fail(frame.error());
  // Inside Run this error ends the whole run, as any failed step does.
  if (frame->Type != kTextMessage) return core::Fail("Fail to get text message");
  // Stopped before the dispatcher took it: the frame is dropped.
  s.requestBuffer.Send(std::move(frame->Data), s.ctx.get_token());
  return core::Ok();
}

core::Status conversation::dispatchStep(Session& s) {
  auto frame = s.requestBuffer.Receive(s.ctx.get_token());
  // Nothing received means the run was stopped. Returning success lets the loop notice the signal
  // and leave without logging a fault.
  if (!frame) return core::Ok();
  auto msg = protocol::DecodeMessage(*frame);
  // An envelope that cannot be decoded ends the run, whereas an unknown channel further down is
  // only logged and skipped.
  if (!msg) return core::Fail(core::Wrapf(msg.error(), "Fail to load message json: {}", msg.error()));
  LOG_INFO(Log(), "<<< {}", filterOutSensitive(msg->Channel, msg->Data.text));
  std::shared_ptr<MessageHandlerInterface> handler;
  {
    // The handler is copied out and called without lock_, so a handler may itself call
    // SetRouteMap, and a swapped table cannot destroy the handler in use.
    std::lock_guard g(lock_);
    if (auto it = routeMap_.find(msg->Channel); it != routeMap_.end()) handler = it->second;
  }
  if (!handler) {
    LOG_WARN(Log(), "Unknown message '{}'", msg->Channel);
    return core::Ok();
  }
  LOG_INFO(Log(), "Handle message '{}' start", msg->Channel);
  handler->Handle(msg->Data.text);
  LOG_INFO(Log(), "Handle message '{}' done", msg->Channel);
  return core::Ok();
}

core::Status conversation::writeStep(Session& s) {
  auto out = s.responseBuffer.Receive(s.ctx.get_token());
  if (!out) return core::Ok();
  LOG_INFO(Log(), ">>> [{}] {}", out->channel, out->data);
  auto conn = connection();
  if (!conn) return core::Fail("no websocket connection");
  if (auto st = conn->WriteMessage(kTextMessage, out->envelope); !st) return st;
  if (out->written) out->written();
  return core::Ok();
}

// Binds all three loops to the Session current at the start. The first step that fails raises the
// stop signal for the other two.
void conversation::Run() {
  auto s = session();
  auto loop = [this, s](std::string_view endLine, core::Status (conversation::*step)(Session&)) {
    for (;;) {
      // Checked before each step, so a loop leaves even when its queue still holds entries.
      if (s->ctx.stop_requested()) break;
      if (auto st = (this->*step)(*s); !st) {
        // A connection ended on purpose (a stop, the reconnection after an approval, the
        // cloud's close frame) is no fault; one that broke is.
        if (core::Is(st.error(), kConnectionClosed)) {
          LOG_INFO(Log(), "{}", st.error());
        } else {
          LOG_WARN(Log(), "{}", st.error());
        }
        // Wakes the steps waiting on a queue. A reader blocked in ReadMessage does not watch this
        // signal and ends only when that call returns, for example after Close.
        s->abort();
        break;
      }
    }
    LOG_INFO(Log(), "{}", endLine);
  };
  // The threads are joined as they go out of scope, so Run returns only after all three loops have
  // ended.
  std::jthread reader(loop, "readConn thread done", &conversation::readStep);
  std::jthread dispatcher(loop, "handle message thread done", &conversation::dispatchStep);
  std::jthread writer(loop, "send response thread done", &conversation::writeStep);
}

namespace {

// Function-local statics exist as soon as they are first asked for, even during static
// initialisation.
std::mutex& OverrideMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<IConversation>& Override() {
  static std::shared_ptr<IConversation> replacement;
  return replacement;
}

}  // namespace

// The returned reference does not keep a replacement alive, so its ScopedConversation must outlast
// every use of it.
IConversation& Conversation() {
  {
    std::lock_guard g(OverrideMutex());
    if (auto& replacement = Override()) return *replacement;
  }
  static conversation instance;
  return instance;
}

ScopedConversation::ScopedConversation(std::shared_ptr<IConversation> replacement) {
  std::lock_guard g(OverrideMutex());
  // Keeping the previous replacement lets scopes nest, provided that they end in the reverse order
  // of their creation.
  previous_ = std::exchange(Override(), std::move(replacement));
}

ScopedConversation::~ScopedConversation() {
  std::lock_guard g(OverrideMutex());
  Override() = std::move(previous_);
}

std::string filterOutSensitive(std::string_view channel, std::string_view data) {
  std::string prefix = fmt::format("[{}] ", channel);
  if (channel == protocol::channel::kUser) {
    auto infos = core::json::Decode<protocol::UserInfos>(data);
    // Data that cannot be decoded cannot be masked either, so only the channel prefix is logged.
    if (!infos) return prefix;
    if (infos->Users) {
      for (auto& user : *infos->Users) {
        user.HashMeta = kMasked;
        user.HashType = kMasked;
        user.SrpSalt = kMasked;
        user.SrpVerifier = kMasked;
        user.TOTPKey = kMasked;
      }
    }
    // The log shows the decoded records encoded again, not the text as received.
    return prefix + core::json::Encode(*infos);
  }
  if (channel == protocol::channel::kDeviceMetaKey) return prefix;
  return prefix + std::string(data);
}

}  // namespace websocket
