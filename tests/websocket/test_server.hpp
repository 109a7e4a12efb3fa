#pragma once
// A small TLS WebSocket server that plays the cloud's side of the signed handshake, and an
// HTTP CONNECT proxy, both on 127.0.0.1 with ports chosen by the system.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "websocket/tls_certs.hpp"

namespace websocket_test {

struct ServerConfig {
  KeyCert cert;                 // certificate and key the server presents
  std::string devicePublicPem;  // handshakes whose signature does not verify get 401
  bool silent = false;          // accept connections and never answer
  bool stopReading = false;     // after the greeting, never read again (a cloud whose side hangs)
};

struct SeenHandshake {
  std::string target;
  std::string host;
  std::string signature;
  std::string userInfo;
  std::string userInfoJson;  // userInfo decoded from Base64
  bool signatureValid = false;
};

// Accepts the upgrade when the signature verifies, pings the client, sends kGreeting and
// then echoes every message back with its type, except kCloseRequest, which it answers with a
// normal close frame.
class TestServer {
 public:
  static constexpr const char* kGreeting = R"({"channel":"deviceStatus","data":{"status":"approved"}})";
  static constexpr const char* kCloseRequest = "close, please";

  explicit TestServer(ServerConfig config);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  unsigned short Port() const;
  std::vector<SeenHandshake> Handshakes() const;
  // Waits until a client answered the server's ping.
  bool WaitForPong(std::chrono::seconds limit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Tunnels CONNECT requests to 127.0.0.1 at the requested port, whatever the host name, or
// refuses them with 403.
class ConnectProxy {
 public:
  struct Seen {
    std::string target;
    std::string authorization;
  };

  explicit ConnectProxy(bool refuse = false);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  unsigned short Port() const;
  std::vector<Seen> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Canned HTTP responses by path, over plain HTTP or TLS, on 127.0.0.1, one request per
// connection; unknown paths get a 404 page. For package download tests.
struct CannedResponse {
  int status = 200;
  std::string body;
  // Announce this many more bytes than are sent, then close: a transfer failing midway.
  std::size_t missing = 0;
  // After what was sent, keep the connection open and silent until the client hangs up.
  bool stall = false;
};

class FileServer {
 public:
  // With a certificate the server speaks TLS.
  explicit FileServer(std::optional<KeyCert> tls = std::nullopt);
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  void Set(const std::string& path, CannedResponse response);
  // "http://127.0.0.1:PORT/path" (https with a certificate).
  std::string Url(const std::string& path) const;
  std::vector<std::string> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace websocket_test
