// Reply records and the answering of one request, on a channel that records its writes.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "ipc/pipe_thread.hpp"
#include "ipc/records.hpp"
#include "ipc/server.hpp"
#include "test_support.hpp"

namespace {

// Records every write; writes fail while `failWrites` is set.
class RecordingChannel : public ipc::IChannel {
 public:
  // The tests pass the request text straight to handleRequest, so this only reports success with
  // no message.
  core::Result<std::optional<std::string>> Read() override { return std::optional<std::string>(); }
  core::Status Write(std::string_view message) override {
    // Recorded before the failure check, so a write that fails still shows up in attempts.
    attempts.emplace_back(message);
    if (failWrites) return core::Fail(core::Error("broken pipe"));
    return {};
  }
  bool failWrites = false;
  std::vector<std::string> attempts;
};

// One input for SetError and the code its reply must carry; an empty err stands for no error and
// expects 0.
struct CodeCase {
  std::optional<core::Error> err;
  int code;
};

TEST(ResponseWithErrorTest, SetErrorDerivesTheCodeFromTheError) {
  // The code follows the identity of the error, not its text: the wrapped kLoginRequestTimeout
  // still gives 6, while a fresh error with similar words gives 1. kUserNotFound also ends up at
  // 1.
  const std::vector<CodeCase> cases = {
      {std::nullopt, 0},
      {core::kUserForbidden, 5},
      {core::Wrapf(core::kLoginRequestTimeout, "wait: {}", core::kLoginRequestTimeout), 6},
      {core::Error("login request timeout"), 1},  // same text, not the same error
      {core::kUserNotFound, 1},
  };
  for (const auto& c : cases) {
    ipc::ResponseWithError r;
    // Set to true first, so the false expected below shows that SetError itself clears it, even
    // when there is no error and the code is 0.
    r.Success = true;
    r.SetError(c.err, "request server failed");
    EXPECT_EQ(core::json::Encode(r),
              fmt::format(R"({{"success":false,"error":{{"code":{},"reason":"request server failed"}}}})", c.code))
        << (c.err ? c.err->Message() : "no error");
  }
}

// A handshake reply declares the base fields first and adds its own.
struct exchangeReply : ipc::ResponseWithError {
  // When unset it is encoded as null and the key stays in the reply, as the refused case below
  // expects.
  std::optional<std::string> B;
  ORBIX_JSON_FIELDS(JSON_FIELD(exchangeReply, Success, "success"), JSON_FIELD(exchangeReply, Error, "error"),
                    JSON_FIELD(exchangeReply, B, "B_base64"))
};

// A success carries code 0 with an empty reason, so a client can read the error object without
// first looking at the success flag.
TEST(ResponseWithErrorTest, ErrorObjectIsAlwaysPresent) {
  exchangeReply ok;
  ok.Success = true;
  ok.B = "AQI=";
  EXPECT_EQ(core::json::Encode(ok), R"({"success":true,"error":{"code":0,"reason":""},"B_base64":"AQI="})");
  exchangeReply refused;
  refused.SetErrorCode(ipc::kCodeInternal, ipc::kReasonSetPartialKeyFailed);
  EXPECT_EQ(core::json::Encode(refused),
            R"({"success":false,"error":{"code":1,"reason":"set partial key failed"},"B_base64":null})");
}

class HandleRequestTest : public ::testing::Test {
 protected:
  // Every slot gets the same recorder before BuildRouter receives the handlers, so Handled() and
  // After() cover whichever action a test sends.
  HandleRequestTest() {
    handlers_.GetRandomKey = handler_;
    handlers_.CheckWebsocketConnected = handler_;
    handlers_.CheckMasterKey = handler_;
    handlers_.SetConnected = handler_;
    handlers_.CheckLogin = handler_;
    handlers_.AddActivity = handler_;
    protocol_.routes = ipc::BuildRouter(handlers_);
    protocol_.auth = ipc_test::FakeAuth();
  }

  std::shared_ptr<ipc_test::RecordingHandler> handler_ = std::make_shared<ipc_test::RecordingHandler>();
  ipc::Handlers handlers_;
  ipc::Protocol protocol_;
  RecordingChannel below_;
  // Refers to below_ and so must be declared after it. No encryption layer is added here, which is
  // why below_.attempts holds plain JSON.
  ipc::ChannelPipe channel_{below_};
  // Stays false in the failed-write test; check_login is handled all the same because its route
  // does not need authentication.
  bool authenticated_ = false;
};

TEST_F(HandleRequestTest, FailedReplyStillRunsCleanUpThenTriesTheErrorReply) {
  below_.failWrites = true;
  ipc::handleRequest(protocol_, authenticated_, R"({"action":"check_login","data":{"process_id":7}})", channel_);
  ASSERT_EQ(handler_->Handled().size(), 1u);
  // The handler's clean-up must run even though its reply never left, or a key it holds
  // for the reply would never be released.
  EXPECT_EQ(handler_->After(), std::vector<std::string>{R"({"success":true,"data":{"data":"{\"process_id\":7}"}})"});
  // Both writes fail: attempt 0 is the handler's success reply and attempt 1 the error reply. A
  // count of exactly two also shows that neither is repeated.
  ASSERT_EQ(below_.attempts.size(), 2u);
  EXPECT_EQ(below_.attempts[1], R"({"success":false,"data":{"code":1,"reason":"write response failed"}})");
}

TEST_F(HandleRequestTest, EveryRouteIsTheOneTheTableNames) {
  // Each action is paired with whether it needs authentication first; get_random_key is the only
  // one that does.
  const std::vector<std::pair<std::string, bool>> routes = {
      {"get_random_key", true},    {"check_websocket_connected", false},
      {"check_master_key", false}, {"set_connected", false},
      {"check_login", false},      {"add_activity", false}};
  for (const auto& [action, needAuth] : routes) {
    const ipc::Config* c = protocol_.routes.Route(action);
    // Route gives null for a name it does not know, so this has to stop the test before c is
    // dereferenced.
    ASSERT_NE(c, nullptr) << action;
    EXPECT_EQ(c->NeedAuthenticated, needAuth) << action;
  }
  EXPECT_EQ(protocol_.routes.Route("auth"), nullptr) << "auth is recognised by name, not routed";
  EXPECT_EQ(protocol_.routes.Route("Check_Master_Key"), nullptr) << "action names match exactly";
}

}  // namespace
