#pragma once
// The development cloud on the network, all on 127.0.0.1: the cloud endpoint
// (wss://127.0.0.1:<port>/ws/v1/websocket), the admin interface (HTTP+JSON) and the package
// file server (plain HTTP). One I/O thread serves all three.
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "devcloud/admin.hpp"
#include "devcloud/cloud.hpp"
#include "devcloud/devices.hpp"
#include "devcloud/state.hpp"

namespace devcloud {

struct Ports {
  int port = 0;
  int adminPort = 0;
  int filesPort = 0;
};

class Server {
 public:
  Server(Cloud& cloud, AdminApi& api, DeviceStore& devices, StateLayout layout);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the TLS files and binds the three listeners (port 0 takes a free port).
  core::Result<Ports> Bind(int port, int adminPort, int filesPort);
  // Serves until SIGINT or SIGTERM; then closes every connection.
  core::Status Run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One request to the admin interface of a running cloud.
core::Result<HttpAnswer> AdminRequest(int port, std::string_view token, std::string_view method,
                                      std::string_view target, std::string_view body);

}  // namespace devcloud
