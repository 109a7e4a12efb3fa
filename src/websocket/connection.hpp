#pragma once
// The WebSocket connection to the cloud as the conversation sees it, and the signed dial that
// opens one. The TLS and WebSocket machinery stays inside this folder's sources.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace websocket {

// RFC 6455 data opcodes.
inline constexpr int kTextMessage = 1;
inline constexpr int kBinaryMessage = 2;

inline constexpr std::string_view kEndpointPath = "/ws/v1/websocket";
inline constexpr std::chrono::seconds kHandshakeTimeout{45};

struct Frame {
  int Type = kTextMessage;
  std::string Data;
};

// The cause of a read or write error on a connection that was ended on purpose: closed by
// this side, or by the peer with a close frame. Any other failure means the connection broke.
inline const core::Error kConnectionClosed{"connection closed"};

// One WebSocket connection. Control frames stay inside: pings are answered, a close frame ends
// reading with an error. One reader and one writer may work at the same time; Close may come
// from any thread and makes a blocked read or write fail. Errors of a connection ended on
// purpose wrap kConnectionClosed.
class ConnectionInterface {
 public:
  virtual ~ConnectionInterface() = default;
  virtual core::Status Close() = 0;
  // Blocks until the next complete message arrives.
  virtual core::Result<Frame> ReadMessage() = 0;
  // Sends one complete message of the given type.
  virtual core::Status WriteMessage(int messageType, std::string_view data) = 0;
};

struct DialOptions {
  // Covers everything from name resolution to the end of the opening handshake.
  std::chrono::nanoseconds handshakeTimeout = kHandshakeTimeout;
};

// Dials "wss://" + domain + "/ws/v1/websocket" (domain may carry ":port") over TLS checked
// against the system's trusted roots, through the proxy named by HTTPS_PROXY/HTTP_PROXY unless
// NO_PROXY exempts the host, with the two signed headers of the device. privateKey is the
// device's signing key (Base64 of PKCS#1 DER); it is only used to sign.
core::Result<std::shared_ptr<ConnectionInterface>> GetConnection(std::string_view hardwareUuid, std::string_view tenant,
                                                                 std::string_view domain, std::string_view privateKey,
                                                                 const DialOptions& options = {});

}  // namespace websocket
