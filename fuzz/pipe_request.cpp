// Request routing on a connection that has not signed in: whatever a client sends first, it
// gets exactly one reply (or the handshake's own replies), never reaches an action that needs
// a signed-in connection, and never becomes signed in without a session key.
// "add_activity" runs the real handler against an in-memory journal: it stores at most one
// record per request, only when it answers success, and never a time outside the clock's range.
// Input: the message frames of one connection, separated by the pipe delimiter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "db/activity_db.hpp"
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
    h.AddActivity = std::make_shared<ipc::AddActivityHandler>();
    if (!db::ActivityDb().InitWithPath(":memory:")) std::abort();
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
    auto reply = core::json::Parse(below.out.back());
    if (!reply) std::abort();
    auto stored = db::ActivityDb().ListActivityCache(10);
    if (!stored || stored->size() > 1) std::abort();
    for (const auto& record : *stored) {
      if (record.LogTime.time_since_epoch().count() < 0) std::abort();
      if (!reply->is_object() || (*reply)["success"] != true) std::abort();
      const std::uint64_t id = record.ID;
      if (!db::ActivityDb().DeleteActivityCache(std::span(&id, 1))) std::abort();
    }
  }
  return 0;
}
