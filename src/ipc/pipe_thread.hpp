#pragma once
// The pipe thread that the service body starts: it serves the credential pipe until the
// service stop signal fires and every connection has ended.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "ipc/router.hpp"
#include "ipc/server.hpp"

namespace ipc {

// The six routed actions.
struct Handlers {
  std::shared_ptr<IHandler> GetRandomKey;  // one instance shared by all connections
  std::shared_ptr<IHandler> CheckWebsocketConnected;
  std::shared_ptr<IHandler> CheckMasterKey;
  std::shared_ptr<IHandler> SetConnected;
  std::shared_ptr<IHandler> CheckLogin;
  std::shared_ptr<IHandler> AddActivity;
};

// What the pipe serves: the routed actions and the "auth" exchange.
struct Services {
  Handlers handlers;
  Auth auth;
};

// The real handlers and handshake (default_services.cpp binds them).
Services DefaultServices();

// The routing table: "get_random_key" needs an authenticated connection, the others do not.
Router BuildRouter(const Handlers& handlers);

struct PipeThreadOptions {
  std::string pipeName = std::string(kPipeName);
  // How long the stop waits for clients to hang up before it cuts their connections. Below
  // the service's own stop limit, so that the thread ends within it.
  std::chrono::milliseconds closeLimit{4000};
  // Called when the pipe's state changes: with success once a client can connect (the service
  // reports itself ready from here), with the first failure when the name cannot be taken
  // (another process holding it, for one).
  std::function<void(const core::Status&)> listening;
  // While the name cannot be taken, the thread tries again after a pause that doubles from
  // the first to the longest.
  std::chrono::milliseconds retryFirst{1000};
  std::chrono::milliseconds retryLongest{30000};
};

// The pipe thread's body: returns once stop has fired and every connection has ended.
void RunPipeThread(std::stop_token stop, Services services, PipeThreadOptions options);
// The same with DefaultServices() and the default options.
void RunPipeThread(std::stop_token stop);

}  // namespace ipc
