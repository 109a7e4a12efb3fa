#pragma once
// The six routed actions of the pipe.
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "crypto/protector.hpp"
#include "ipc/pipe_thread.hpp"
#include "ipc/router.hpp"

namespace ipc {

class AddActivityHandler final : public IHandler {
 public:
  void AfterHandle(const Response&) override {}
  Response Handle(std::string_view data) override;
};

class CheckLoginHandler final : public IHandler {
 public:
  void AfterHandle(const Response&) override {}
  Response Handle(std::string_view data) override;
};

class CheckMasterKeyHandler final : public IHandler {
 public:
  void AfterHandle(const Response&) override {}
  Response Handle(std::string_view data) override;
};

class CheckWebsocketConnectedHandler final : public IHandler {
 public:
  void AfterHandle(const Response&) override {}
  Response Handle(std::string_view data) override;
};

// Switches a simulated cloud disconnection on and off. Its waits also end when stop fires
// (the service stop by default), so a stopping service never hangs on a client's request.
class SetConnectedHandler final : public IHandler {
 public:
  SetConnectedHandler();
  explicit SetConnectedHandler(std::stop_token stop) : stop_(std::move(stop)) {}
  void AfterHandle(const Response&) override {}
  Response Handle(std::string_view data) override;

 private:
  std::stop_token stop_;
};

// One instance serves every connection. The decrypted random key lives while at least one
// request is between its Handle and its AfterHandle: the Base64 text in the reply points
// into the key's protected page.
class GetRandomKeyHandler final : public IHandler {
 public:
  void AfterHandle(const Response& response) override;
  Response Handle(std::string_view data) override;

  // Requests between Handle and AfterHandle.
  std::uint32_t UseCount() const;
  bool HoldsKey() const;

 private:
  mutable std::mutex mux_;
  std::unique_ptr<crypto::Protector> randomKey_;
  std::uint32_t refCnt_ = 0;
};

// The real handlers.
Handlers DefaultHandlers();

}  // namespace ipc
