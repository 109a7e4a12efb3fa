#pragma once
// Routing of pipe requests by action name to their handlers.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ipc/records.hpp"

namespace ipc {

// One action. Handle runs on the worker of the connection that sent the request, so
// different connections call it in parallel; AfterHandle runs after the reply was written.
class IHandler {
 public:
  virtual ~IHandler() = default;
  // Clean-up after the reply (the response as it was sent).
  virtual void AfterHandle(const Response& response) = 0;
  // data is the request's raw "data" JSON, empty when the request had none.
  virtual Response Handle(std::string_view data) = 0;
};

// One route.
struct Config {
  bool NeedAuthenticated = false;
  std::shared_ptr<IHandler> Handler;
};

// Action name to route; filled once before serving and read-only afterwards.
class Router {
 public:
  void AddRoute(std::string action, Config config) { routeMap_.insert_or_assign(std::move(action), std::move(config)); }
  // The route, or nullptr for an unknown action (or one added without a handler).
  const Config* Route(std::string_view action) const {
    auto it = routeMap_.find(action);
    if (it == routeMap_.end() || !it->second.Handler) return nullptr;
    return &it->second;
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Config, Hash, std::equal_to<>> routeMap_;
};

}  // namespace ipc
