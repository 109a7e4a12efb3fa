// Request routing on a connection that has not signed in: whatever a client sends first, it
// gets exactly one reply (or the handshake's own replies), never reaches an action that needs
// a signed-in connection, and never becomes signed in without a session key.
// Input: the message frames of one connection, separated by the pipe delimiter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fake_connection.hpp"
#include "ipc/actions.hpp"
#include "ipc/handshake.hpp"
#include "ipc/pipe_thread.hpp"
#include "ipc/server.hpp"

namespace {

// Decodes the action's own request record the way the real handler does and answers.
template <typename Req>
class DecodingHandler final : public ipc::IHandler {
 public:
  explicit DecodingHandler(bool* called = nullptr) : called_(called) {}
  ipc::Response Handle(std::string_view data) override {
    if (called_) *called_ = true;
    ipc::Response r;
    if (auto req = core::json::Decode<Req>(data.empty() ? std::string_view("{}") : data); req) {
      r.SetData(true, *req);
    } else {
      r.SetData(false, ipc::ErrorResult{ipc::kCodeInvalidRequest, std::string(ipc::kReasonInvalidRequest)});
    }
    return r;
  }
  void AfterHandle(const ipc::Response&) override {}

 private:
  bool* called_;
};

bool g_randomKeyCalled = false;

const ipc::Protocol& TheProtocol() {
  static const ipc::Protocol protocol = [] {
    ipc::Handlers h;
    h.GetRandomKey = std::make_shared<DecodingHandler<ipc::GetRandomKeyRequest>>(&g_randomKeyCalled);
    h.CheckWebsocketConnected = std::make_shared<ipc::CheckWebsocketConnectedHandler>();
    h.CheckMasterKey = std::make_shared<ipc::CheckMasterKeyHandler>();
    h.SetConnected = std::make_shared<DecodingHandler<ipc::SetConnectedRequest>>();
    h.CheckLogin = std::make_shared<DecodingHandler<ipc::CheckLoginRequest>>();
    h.AddActivity = std::make_shared<DecodingHandler<ipc::AddActivityRequest>>();
    ipc::Protocol p;
    p.routes = ipc::BuildRouter(h);
    // A handshake that reads the user name and then fails, as for an unknown user.
    p.auth.handshake = [](std::string_view data, ipc::IChannel& channel) -> core::Result<ipc::SessionKey> {
      ipc::authResponse response;
      auto req = core::json::Decode<ipc::authRequest>(data.empty() ? std::string_view("{}") : data);
      response.SetErrorCode(req ? ipc::kCodeUserForbidden : ipc::kCodeInvalidRequest, "refused");
      ipc::responseClient(response, channel);
      return core::Fail("refused");
    };
    p.auth.newLayer = [](std::span<const std::uint8_t>) -> core::Result<std::unique_ptr<ipc::IPipe>> {
      std::abort();  // never without a session key
    };
    return p;
  }();
  return protocol;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz::FakeChannel below;
  ipc::ChannelPipe channel(below);
  bool authenticated = false;
  g_randomKeyCalled = false;
  for (const auto& frame : fuzz::Split(input, ipc::kDelimiter)) {
    const std::size_t before = below.out.size();
    ipc::handleRequest(TheProtocol(), authenticated, frame, channel);
    if (authenticated || g_randomKeyCalled || channel.Layers() != 0) std::abort();
    if (below.out.size() != before + 1) std::abort();
    // Every reply is one JSON object the client can read.
    if (!core::json::Parse(below.out.back())) std::abort();
  }
  return 0;
}
