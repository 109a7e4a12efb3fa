#pragma once
// The one conversation over the cloud connection: a reader takes frames off the connection, a
// dispatcher hands each envelope's data to the handler of its channel (one at a time, in
// arrival order), and a writer sends what BufferResponse queued. Any thread may send.
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "websocket/connection.hpp"

namespace websocket {

// BufferResponse's answer when the conversation was stopped (or never started): the message
// was dropped and will never be sent. Compared by identity.
inline const core::Error kMessageDropped{"websocket conversation stopped, message dropped"};

inline constexpr std::chrono::seconds kBufferResponseTimeout{10};

class MessageHandlerInterface {
 public:
  virtual ~MessageHandlerInterface() = default;
  // data is the envelope's "data" exactly as received.
  virtual void Handle(std::string_view data) = 0;
};

// A handler made of a function.
class HandlerFunc final : public MessageHandlerInterface {
 public:
  explicit HandlerFunc(std::function<void(std::string_view)> fn) : fn_(std::move(fn)) {}
  void Handle(std::string_view data) override { fn_(data); }

 private:
  std::function<void(std::string_view)> fn_;
};

// Channel name (exact) to handler. A table is built complete and not changed once installed.
using MessageRoute = std::map<std::string, std::shared_ptr<MessageHandlerInterface>, std::less<>>;

// What the rest of the agent uses of the conversation; tests replace it with
// ScopedConversation.
class IConversation {
 public:
  virtual ~IConversation() = default;

  // Queues one envelope {channel, payload} for the writer. Waits at most 10 seconds for room:
  // core::kWebsocketTimeout then, kMessageDropped when the conversation is stopped or was never
  // started, "Fail to dump message: ..." when the payload has no JSON form.
  template <typename T>
  core::Status BufferResponse(std::string_view channel, const T& payload) {
    std::string json;
    try {
      json = core::json::Encode(payload);
    } catch (const std::exception& e) {
      return core::Fail(core::Errorf("Fail to dump message: {}", e.what()));
    }
    return BufferEncoded(channel, std::move(json));
  }
  // BufferResponse with the payload already encoded as JSON text.
  virtual core::Status BufferEncoded(std::string_view channel, std::string payloadJson) = 0;

  // BufferResponse, and written runs on the writer's thread right after the envelope has been
  // written to the connection; never when it was not (its run stopped first, the write failed).
  template <typename T>
  core::Status BufferResponseThen(std::string_view channel, const T& payload, std::function<void()> written) {
    std::string json;
    try {
      json = core::json::Encode(payload);
    } catch (const std::exception& e) {
      return core::Fail(core::Errorf("Fail to dump message: {}", e.what()));
    }
    return BufferEncodedThen(channel, std::move(json), std::move(written));
  }
  // A conversation that does not write itself (a test double) counts a queued envelope as written.
  virtual core::Status BufferEncodedThen(std::string_view channel, std::string payloadJson,
                                         std::function<void()> written) {
    auto st = BufferEncoded(channel, std::move(payloadJson));
    if (st && written) written();
    return st;
  }

  // One writer step: takes one queued envelope and sends it (success at once when stopped).
  virtual core::Status SendResponse() = 0;
  // New queues and a new, lowered stop signal; only between runs.
  virtual void Reset() = 0;
  virtual void SetConn(std::shared_ptr<ConnectionInterface> conn) = 0;
  // Replaces the installed table; the next frame looked up uses it.
  virtual void SetRouteMap(MessageRoute routeMap) = 0;
  // Runs reader, dispatcher and writer until all three have ended.
  virtual void Run() = 0;
  // Raises the stop signal of the current run.
  virtual void Stop() = 0;
  // The current run's stop signal: raised as soon as the conversation stops taking messages
  // (a step failed, or Stop). A conversation without runs gives one that never fires.
  virtual std::stop_token StopToken() const { return {}; }
  // Closes the current connection (nothing when there is none): a blocked read fails and the
  // run ends.
  virtual core::Status Close() = 0;
};

class conversation final : public IConversation {
 public:
  struct Limits {
    std::chrono::nanoseconds bufferTimeout = kBufferResponseTimeout;
  };

  conversation() : conversation(Limits{}) {}
  explicit conversation(Limits limits);
  ~conversation() override;

  core::Status BufferEncoded(std::string_view channel, std::string payloadJson) override;
  core::Status BufferEncodedThen(std::string_view channel, std::string payloadJson,
                                 std::function<void()> written) override;
  core::Status SendResponse() override;
  void Reset() override;
  void SetConn(std::shared_ptr<ConnectionInterface> conn) override;
  void SetRouteMap(MessageRoute routeMap) override;
  void Run() override;
  void Stop() override;
  std::stop_token StopToken() const override;
  core::Status Close() override;

  // One reader step and one dispatcher step.
  core::Status readConn();
  core::Status handleMessage();

 private:
  struct Session;
  std::shared_ptr<Session> session() const;
  std::shared_ptr<ConnectionInterface> connection() const;
  core::Status readStep(Session& s);
  core::Status dispatchStep(Session& s);
  core::Status writeStep(Session& s);

  const Limits limits_;
  mutable std::mutex stateMutex_;  // guards conn_ and session_, swapped between runs
  std::shared_ptr<ConnectionInterface> conn_;
  std::shared_ptr<Session> session_;
  std::mutex lock_;  // guards routeMap_ only
  MessageRoute routeMap_;
};

// The process-wide conversation (or the one a test installed), created on first use.
IConversation& Conversation();

// Installs a replacement for Conversation() until destroyed (tests).
class ScopedConversation {
 public:
  explicit ScopedConversation(std::shared_ptr<IConversation> replacement);
  ~ScopedConversation();
  ScopedConversation(const ScopedConversation&) = delete;
  ScopedConversation& operator=(const ScopedConversation&) = delete;

 private:
  std::shared_ptr<IConversation> previous_;
};

// The loggable form of a received envelope: "[channel] data", with the secrets of "user"
// answers masked and the "deviceMetaKey" data left out.
std::string filterOutSensitive(std::string_view channel, std::string_view data);

}  // namespace websocket
