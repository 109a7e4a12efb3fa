#pragma once
// The pipe server: accepts clients, gives each connection a worker thread of its own (a worker
// that finished a connection waits a while for the next one), and answers every request of a
// connection in order, one after another.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "ipc/channel.hpp"
#include "ipc/log.hpp"
#include "ipc/records.hpp"
#include "ipc/router.hpp"
#include "platform/local_socket.hpp"

namespace ipc {

using SessionKey = std::vector<std::uint8_t>;

// The "auth" exchange, which is not a route.
struct Auth {
  // Runs the handshake on the connection's channel, writing its own replies; the 32-byte
  // session key on success.
  std::function<core::Result<SessionKey>(std::string_view data, IChannel& channel)> handshake;
  // The layer that encrypts the connection under the session key from then on.
  std::function<core::Result<std::unique_ptr<IPipe>>(std::span<const std::uint8_t> key)> newLayer;
};

// Everything a connection worker needs to answer requests; shared read-only by all workers.
struct Protocol {
  Router routes;
  Auth auth;
};

// Encodes any record, turning a codec exception into an error.
template <typename T>
core::Result<std::string> encodeRecord(const T& record) {
  try {
    return core::json::Encode(record);
  } catch (const std::exception& e) {
    return core::Fail(core::Errorf("json: {}", e.what()));
  }
}

// Encodes the record and writes it; failures are logged, not returned.
template <typename T>
void responseClient(const T& record, IChannel& channel) {
  auto text = encodeRecord(record);
  if (!text) {
    LOG_ERROR(Log(), "Fail to encode response ({})", text.error());
    return;
  }
  if (auto st = channel.Write(*text); !st) LOG_ERROR(Log(), "Response failed ({})", st.error());
}

// Sends a Response with "success" false and an ErrorResult; failures are logged.
void responseError(IChannel& channel, int code, std::string_view reason);

// Answers one message of a connection. "auth" runs the handshake and, on success, adds the
// encryption layer and marks the connection authenticated; any other action is routed.
void handleRequest(const Protocol& protocol, bool& authenticated, std::string_view message, ChannelPipe& channel);

class Server {
 public:
  // Listens on the pipe called pipeName.
  static core::Result<std::shared_ptr<Server>> NewServer(std::string_view pipeName,
                                                         std::shared_ptr<const Protocol> protocol);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts one client and starts its worker; the accept error otherwise (also after Close).
  core::Status Handle();

  // Stops listening and waits until the pending accept has returned and every connection
  // has ended; returns the listener's close error. Closing the listener leaves live
  // connections open, so this waits for their clients to hang up. With a deadline, the
  // connections still open when it passes are cut and their workers awaited. Runs once;
  // later calls return at once.
  core::Status Close(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // Stops listening and frees the pipe name; live connections go on until Close.
  void StopAccepting();

  const std::filesystem::path& Path() const { return listener_->Path(); }

 private:
  struct Shared;
  Server(std::unique_ptr<platform::LocalListener> listener, std::shared_ptr<Shared> shared);
  // One connection's worker: reads and answers its requests until the stream ends or a read
  // fails. The caller keeps shared alive until it returns.
  static void serve(const std::shared_ptr<Shared>& shared, std::unique_ptr<platform::LocalConnection> conn);

  std::unique_ptr<platform::LocalListener> listener_;
  std::shared_ptr<Shared> shared_;  // outlives the Server while connection workers run
  std::stop_source abort_;          // fired by Close, so a failing accept can tell a stop from a fault
  std::mutex lock_;
  bool stopped_ = false;
};

}  // namespace ipc
