#pragma once
// The sign-in client's side of the agent's pipe: framing, the SRP-6a "auth" exchange, the
// encrypted channel that follows it, and the routed actions. Built from the agent's own pipe
// records, channel and SRP code, so client and agent cannot drift apart; shared by the
// reference client, the PAM module and the tests.
//
// Before anything is sent, Dial checks that the pipe is served by the agent's account (root,
// LocalSystem): whoever else serves the name would learn what an offline guess at the
// password needs.
//
//   auto c = client::PipeClient::Dial(client::DefaultPipePath());
//   auto r = (*c)->SignIn("alice", password);         // r->Ok() or r->refusal {code, reason}
//   auto k = (*c)->GetRandomKey("alice");             // only after a successful SignIn
//
// A transport failure (no agent, connection ended, a frame that is not JSON) is an error
// result; an answer with "success" false is a value with its pipe error code and reason.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "ipc/channel.hpp"
#include "ipc/records.hpp"
#include "platform/local_socket.hpp"

namespace client {

// The agent's pipe: velkorn-service in $ORBIX_PIPE_DIR (default /run on Linux, \\.\pipe on
// Windows).
std::filesystem::path DefaultPipePath();

// The cause of a Dial refused because the pipe's server is not the agent's account.
inline const core::Error kNotTheAgent{"the pipe is not served by the agent"};

// The account the pipe's server must run as: $ORBIX_PIPE_SERVER_ACCOUNT when set (a user id on
// Linux, a SID on Windows), else the agent's. For tools a person runs as themself, where the
// variable moves nothing that person could not do anyway; never for code loaded into a
// privileged program (the PAM module takes the agent's account).
std::string ExpectedServerAccount();

// A pipe error code with its reason, as the agent sent it.
struct Refusal {
  int code = 0;
  std::string reason;
};

// Human-readable meaning of a pipe error code ("user disabled", "wrong password", ...).
std::string_view CodeMeaning(int code);
// "code 8 (user disabled)"; the agent's own reason is added when it says more.
std::string Describe(const Refusal& refusal);

// One routed action's answer.
struct Reply {
  bool success = false;
  core::json::Json data;           // the result record ({} for the empty ones)
  std::optional<Refusal> refusal;  // set when "success" is false and the data names a code
};

// How an "auth" exchange ended.
struct SignInResult {
  enum class Stage { kAuth, kExchange, kChallenge, kCheck, kDone };
  Stage stage = Stage::kAuth;        // the step that ended it (kDone on success)
  std::optional<Refusal> refusal;    // the agent's refusal, if it refused
  bool serverProofMismatch = false;  // the agent did not prove the verifier (we sent false)
  std::string userID;                // the directory's id of the user, once known

  bool Ok() const { return stage == Stage::kDone && !refusal && !serverProofMismatch; }
};
std::string_view StageName(SignInResult::Stage stage);

// Activity levels of "add_activity".
inline constexpr int kActivityInfo = 0;
inline constexpr int kActivityWarning = 1;
inline constexpr int kActivityError = 2;

// The journal events of a sign-in outcome, as the agent's catalogue names them.
inline constexpr std::string_view kEventLoginSucceeded = "user_login_succeeded";
inline constexpr std::string_view kEventLoginFailed = "user_login_failed";

// The journal record of a sign-in outcome: "user_login_succeeded" (info) or
// "user_login_failed" (warning), the user as actor, display arguments {user, host} as the
// event templates expect ("[0] has signed in to [1] successfully.").
ipc::AddActivityRequest SignInActivity(bool succeeded, std::string_view user, std::string_view host,
                                       std::int64_t logTimeMs);

class PipeClient {
 public:
  // Connects, and keeps the connection only when its server runs as serverAccount (the form
  // of platform::AgentAccount); a refusal's cause is kNotTheAgent. Nothing is sent before.
  static core::Result<std::unique_ptr<PipeClient>> Dial(const std::filesystem::path& path,
                                                        std::string_view serverAccount = platform::AgentAccount());
  ~PipeClient();
  PipeClient(const PipeClient&) = delete;
  PipeClient& operator=(const PipeClient&) = delete;

  // The whole "auth" exchange for user. On success the connection is encrypted from then on.
  // The password is used only to derive the SRP secret x.
  core::Result<SignInResult> SignIn(std::string_view user, std::string_view password);
  bool Authenticated() const { return authenticated_; }
  // Whether the agent speaks for user (the directory or the local records know the name, in
  // whatever state): the first "auth" step alone, after which the connection is only good for
  // closing.
  core::Result<bool> LookUp(std::string_view user);

  // Ends the connection from any thread; a call waiting for the agent fails at once.
  void Interrupt() { conn_->Shutdown(); }
  // Calls still waiting for the agent at the deadline fail, and so does every later one.
  void SetDeadline(std::chrono::steady_clock::time_point deadline) { conn_->SetDeadline(deadline); }

  // Sends {"action":action,"data":data} and reads its one reply.
  core::Result<Reply> Call(std::string_view action, const core::json::Json& data);

  // The device random key (raw bytes) on an authenticated connection, or the refusal.
  struct RandomKey {
    std::vector<std::uint8_t> key;
    std::optional<Refusal> refusal;
  };
  core::Result<RandomKey> GetRandomKey(std::string_view user);
  // "ready" of check_websocket_connected / check_master_key.
  core::Result<bool> CheckWebsocketConnected();
  core::Result<bool> CheckMasterKey();
  core::Result<Reply> SetConnected(bool connected);
  core::Result<Reply> CheckLogin(std::uint64_t processId);
  // Records a journal event; logTimeMs is milliseconds since the Unix epoch.
  core::Result<Reply> AddActivity(const ipc::AddActivityRequest& record);

 private:
  explicit PipeClient(std::unique_ptr<platform::LocalConnection> conn);
  core::Status send(const core::json::Json& message);
  core::Result<core::json::Json> receive();
  core::Result<core::json::Json> exchange(const core::json::Json& message);
  core::Result<bool> ready(std::string_view action);

  std::unique_ptr<platform::LocalConnection> conn_;
  ipc::StringIpc framed_;
  ipc::ChannelPipe channel_;
  bool authenticated_ = false;
};

// Milliseconds since the Unix epoch, now.
std::int64_t NowMillis();
// A short fingerprint of a secret for display: the first 4 bytes of its SHA-256, in hex.
std::string Fingerprint(std::span<const std::uint8_t> secret);

}  // namespace client
