#include "ipc/log.hpp"
#include "ipc/pipe_thread.hpp"

namespace ipc {

namespace {

// Answers for an action whose handler is not bound yet.
class Unavailable final : public IHandler {
 public:
  void AfterHandle(const Response&) override {}
  Response Handle(std::string_view) override {
    Response r;
    r.SetData(false, ErrorResult{kCodeInternal, std::string(kReasonInternalError)});
    return r;
  }
};

}  // namespace

// Binds each action and the handshake to the component that provides it.
Services DefaultServices() {
  Services s;
  auto unavailable = std::make_shared<Unavailable>();
  s.handlers = Handlers{unavailable, unavailable, unavailable, unavailable, unavailable, unavailable};
  s.auth.handshake = [](std::string_view, IChannel& channel) -> core::Result<SessionKey> {
    // The client waits for one reply to its "auth"; refuse it like a failed first step.
    ResponseWithError reply;
    reply.SetErrorCode(kCodeInternal, kReasonInternalError);
    responseClient(reply, channel);
    return core::Fail(core::Error("handshake unavailable"));
  };
  s.auth.newLayer = [](std::span<const std::uint8_t>) -> core::Result<std::unique_ptr<IPipe>> {
    return core::Fail(core::Error("channel encryption unavailable"));
  };
  return s;
}

}  // namespace ipc
