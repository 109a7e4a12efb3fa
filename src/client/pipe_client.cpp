#include "client/pipe_client.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>

#include "fmt/format.h"
#include "ipc/encrypted_channel.hpp"
#include "ipc/records.hpp"
#include "signature/base64.hpp"
#include "srp/password.hpp"
#include "srp/srp.hpp"

namespace client {

namespace json = core::json;

namespace {

std::string B64(std::span<const std::uint8_t> b) {
  return signature::Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

core::Result<srp::Bytes> UnB64(const std::optional<std::string>& text, std::string_view field) {
  if (!text || text->empty()) return core::Fail(core::Errorf("the agent sent no {}", field));
  auto b = signature::Base64Decode(*text);
  if (!b) return core::Fail(core::Wrapf(b.error(), "the agent's {} is not Base64 ({})", field, b.error()));
  return srp::Bytes(b->begin(), b->end());
}

template <typename T>
core::Result<T> DecodeReply(const json::Json& j, std::string_view what) {
  T out;
  if (auto st = json::FromJson(j, out, what); !st)
    return core::Fail(core::Wrapf(st.error(), "bad {} reply ({})", what, st.error()));
  return out;
}

// A handshake reply's refusal, if it is one.
std::optional<Refusal> RefusalOf(const ipc::ResponseWithError& r) {
  if (r.Success) return std::nullopt;
  return Refusal{r.Error.Code, r.Error.Reason};
}

}  // namespace

std::filesystem::path DefaultPipePath() { return platform::PipePath(ipc::kPipeName); }

std::string ExpectedServerAccount() {
  const char* v = std::getenv("ORBIX_PIPE_SERVER_ACCOUNT");
  return v != nullptr && *v != '\0' ? std::string(v) : platform::AgentAccount();
}

std::string_view CodeMeaning(int code) {
  switch (code) {
    case ipc::kCodeNone:
      return "no error";
    case ipc::kCodeInternal:
      return "internal failure";
    case ipc::kCodeInvalidRequest:
      return "invalid request";
    case ipc::kCodeChallengeFailed:
      return "wrong password";
    case ipc::kCodeActionRequires:
      return "not signed in";
    case ipc::kCodeUserForbidden:
      return "user not allowed on this device";
    case ipc::kCodeRequestTimeout:
      return "directory did not answer";
    case ipc::kCodeUnknownUserStatus:
      return "unknown user status";
    case ipc::kCodeUserDisabled:
      return "user disabled";
    case ipc::kCodeUserStaged:
      return "user staged";
    case ipc::kCodeUserPasswordPending:
      return "user password pending";
    case ipc::kCodeUserPasswordExpired:
      return "user password expired";
    case ipc::kCodeOfflineLocked:
      return "too many failed offline sign-ins";
    default:
      return "unknown code";
  }
}

std::string Describe(const Refusal& refusal) {
  const std::string_view meaning = CodeMeaning(refusal.code);
  if (refusal.reason.empty() || refusal.reason == meaning) return fmt::format("code {} ({})", refusal.code, meaning);
  return fmt::format("code {} ({}: {})", refusal.code, meaning, refusal.reason);
}

std::string_view StageName(SignInResult::Stage stage) {
  switch (stage) {
    case SignInResult::Stage::kAuth:
      return "auth";
    case SignInResult::Stage::kExchange:
      return "key exchange";
    case SignInResult::Stage::kChallenge:
      return "challenge";
    case SignInResult::Stage::kCheck:
      return "double check";
    case SignInResult::Stage::kDone:
      return "done";
  }
  return "?";
}

core::Result<std::unique_ptr<PipeClient>> PipeClient::Dial(const std::filesystem::path& path,
                                                           std::string_view serverAccount) {
  auto conn = platform::DialLocal(path);
  if (!conn)
    return core::Fail(core::Wrapf(conn.error(), "cannot reach the agent at {} ({})", path.string(), conn.error()));
  if (auto st = (*conn)->CheckPeerAccount(serverAccount); !st) {
    (void)(*conn)->Close();
    return core::Fail(core::Wrapf(kNotTheAgent, "{}: {}", kNotTheAgent, st.error()));
  }
  return std::unique_ptr<PipeClient>(new PipeClient(std::move(*conn)));
}

PipeClient::PipeClient(std::unique_ptr<platform::LocalConnection> conn)
    : conn_(std::move(conn)), framed_(*conn_, ipc::kDelimiter), channel_(framed_) {}

PipeClient::~PipeClient() { (void)conn_->Close(); }

core::Status PipeClient::send(const json::Json& message) {
  if (auto st = channel_.Write(json::Dump(message)); !st) {
    return core::Fail(core::Wrapf(st.error(), "write to the agent failed ({})", st.error()));
  }
  return {};
}

core::Result<json::Json> PipeClient::receive() {
  auto msg = channel_.Read();
  if (!msg) return core::Fail(core::Wrapf(msg.error(), "read from the agent failed ({})", msg.error()));
  if (!*msg) return core::Fail(core::Error("the agent closed the connection"));
  auto j = json::Parse(**msg);
  if (!j || !j->is_object()) return core::Fail(core::Error("the agent's reply is not a JSON object"));
  return *j;
}

core::Result<json::Json> PipeClient::exchange(const json::Json& message) {
  if (auto st = send(message); !st) return core::Fail(st.error());
  return receive();
}

core::Result<SignInResult> PipeClient::SignIn(std::string_view user, std::string_view password) {
  using Stage = SignInResult::Stage;
  SignInResult result;

  // 1. auth: the agent looks the user up and sends salt, id and the password scheme.
  ipc::authRequest authReq{std::string(user)};
  auto j = exchange({{"action", "auth"}, {"data", json::ToJson(authReq)}});
  if (!j) return core::Fail(j.error());
  auto auth = DecodeReply<ipc::authResponse>(*j, "auth");
  if (!auth) return core::Fail(auth.error());
  if ((result.refusal = RefusalOf(*auth))) return result;
  result.userID = auth->UserID;
  auto salt = UnB64(auth->S, "salt");
  if (!salt) return core::Fail(salt.error());
  // A local failure from here on leaves the agent waiting for the next step: the connection
  // is out of step and only good for closing.
  auto x = srp::PasswordToX(password, *salt, auth->HashType, auth->HashMeta);
  if (!x) return core::Fail(core::Wrapf(x.error(), "cannot derive the password secret ({})", x.error()));
  auto made = srp::NewSRPClient(srp::RegisteredGroup(srp::kPasswordGroup), std::move(*x), srp::PipeMultiplier());
  if (!made.err) return core::Fail(core::Wrapf(made.err.error(), "SRP client ({})", made.err.error()));
  srp::SRP& client = made.srp;

  // 2. A for B.
  result.stage = Stage::kExchange;
  ipc::exchangePartialKeyRequest keyReq{B64(client.EphemeralPublic().ToBytes())};
  j = exchange(json::ToJson(keyReq));
  if (!j) return core::Fail(j.error());
  auto keyResp = DecodeReply<ipc::exchangePartialKeyResponse>(*j, "key exchange");
  if (!keyResp) return core::Fail(keyResp.error());
  if ((result.refusal = RefusalOf(*keyResp))) return result;
  auto b = UnB64(keyResp->B, "B");
  if (!b) return core::Fail(b.error());

  // 3. Our proof H(A | M | K) for the agent's M. A B we refuse gets a proof the agent will
  // refuse in turn, so the exchange still ends in step with the agent.
  result.stage = Stage::kChallenge;
  srp::Bytes proof(32, 0);
  if (client.SetOthersPublic(srp::BigInt::FromBytes(*b)) && client.Key()) {
    auto p = client.ClientProofBeforeServer(*salt, auth->UserID);
    if (p) proof = std::move(*p);
  }
  ipc::challengeKeyRequest challengeReq{B64(proof)};
  j = exchange(json::ToJson(challengeReq));
  if (!j) return core::Fail(j.error());
  auto challenge = DecodeReply<ipc::challengeKeyResponse>(*j, "challenge");
  if (!challenge) return core::Fail(challenge.error());
  if ((result.refusal = RefusalOf(*challenge))) return result;

  // 4. Tell the agent whether its proof matched ours; only then is the key shared.
  result.stage = Stage::kCheck;
  bool proved = false;
  if (auto serverM = UnB64(challenge->ServerM, "server proof")) proved = client.GoodServerProof(*serverM);
  ipc::doubleCheckRequest checkReq{proved};
  j = exchange(json::ToJson(checkReq));
  if (!j) return core::Fail(j.error());
  auto check = DecodeReply<ipc::doubleCheckResponse>(*j, "double check");
  if (!check) return core::Fail(check.error());
  if (!proved) {
    result.serverProofMismatch = true;
    return result;
  }
  if ((result.refusal = RefusalOf(*check))) return result;

  auto key = client.Key();
  if (!key) return core::Fail(key.error());
  auto layer = ipc::NewEncryptedChannel(*key);
  OPENSSL_cleanse(key->data(), key->size());
  if (!layer) return core::Fail(layer.error());
  channel_.AddPipe(std::move(*layer));
  authenticated_ = true;
  result.stage = Stage::kDone;
  return result;
}

core::Result<bool> PipeClient::LookUp(std::string_view user) {
  auto j = exchange({{"action", "auth"}, {"data", json::ToJson(ipc::authRequest{std::string(user)})}});
  if (!j) return core::Fail(j.error());
  auto auth = DecodeReply<ipc::authResponse>(*j, "auth");
  if (!auth) return core::Fail(auth.error());
  if (auth->Success) return true;
  switch (auth->Error.Code) {
    case ipc::kCodeUnknownUserStatus:
    case ipc::kCodeUserDisabled:
    case ipc::kCodeUserStaged:
    case ipc::kCodeUserPasswordPending:
    case ipc::kCodeUserPasswordExpired:
    case ipc::kCodeOfflineLocked:
      return true;
    default:
      return false;
  }
}

core::Result<Reply> PipeClient::Call(std::string_view action, const json::Json& data) {
  auto j = exchange({{"action", std::string(action)}, {"data", data}});
  if (!j) return core::Fail(j.error());
  auto resp = DecodeReply<ipc::Response>(*j, action);
  if (!resp) return core::Fail(resp.error());
  Reply r{resp->Success, resp->Data, std::nullopt};
  if (!r.success && r.data.is_object() && r.data.contains("code")) {
    auto err = DecodeReply<ipc::ErrorResult>(r.data, action);
    if (!err) return core::Fail(err.error());
    r.refusal = Refusal{err->Code, err->Reason};
  }
  return r;
}

core::Result<PipeClient::RandomKey> PipeClient::GetRandomKey(std::string_view user) {
  auto r = Call("get_random_key", json::ToJson(ipc::GetRandomKeyRequest{std::string(user)}));
  if (!r) return core::Fail(r.error());
  RandomKey out;
  if (!r->success) {
    out.refusal = r->refusal.value_or(Refusal{ipc::kCodeInternal, ""});
    return out;
  }
  auto result = DecodeReply<ipc::GetRandomKeyResult>(r->data, "get_random_key");
  if (!result) return core::Fail(result.error());
  auto key = signature::Base64Decode(result->Key);
  OPENSSL_cleanse(result->Key.data(), result->Key.size());
  if (!key || key->empty()) return core::Fail(core::Error("the agent's random key is not Base64"));
  out.key.assign(key->begin(), key->end());
  OPENSSL_cleanse(key->data(), key->size());
  return out;
}

core::Result<bool> PipeClient::ready(std::string_view action) {
  auto r = Call(action, json::Json::object());
  if (!r) return core::Fail(r.error());
  if (!r->success) {
    return core::Fail(core::Errorf("{} refused: {}", action, Describe(r->refusal.value_or(Refusal{}))));
  }
  auto result = DecodeReply<ipc::ReadyResult>(r->data, action);
  if (!result) return core::Fail(result.error());
  return result->Ready;
}

core::Result<bool> PipeClient::CheckWebsocketConnected() { return ready("check_websocket_connected"); }
core::Result<bool> PipeClient::CheckMasterKey() { return ready("check_master_key"); }

core::Result<Reply> PipeClient::SetConnected(bool connected) {
  return Call("set_connected", json::ToJson(ipc::SetConnectedRequest{connected}));
}

core::Result<Reply> PipeClient::CheckLogin(std::uint64_t processId) {
  return Call("check_login", json::ToJson(ipc::CheckLoginRequest{processId}));
}

core::Result<Reply> PipeClient::AddActivity(const ipc::AddActivityRequest& record) {
  return Call("add_activity", json::ToJson(record));
}

ipc::AddActivityRequest SignInActivity(bool succeeded, std::string_view user, std::string_view host,
                                       std::int64_t logTimeMs) {
  ipc::AddActivityRequest r;
  r.Level = succeeded ? kActivityInfo : kActivityWarning;
  r.LogTime = logTimeMs;
  r.Actor = std::string(user);
  r.Event = std::string(succeeded ? kEventLoginSucceeded : kEventLoginFailed);
  r.DisplayArgs = {std::string(user), host.empty() ? std::string("this device") : std::string(host)};
  return r;
}

std::int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string Fingerprint(std::span<const std::uint8_t> secret) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(secret.data(), secret.size(), md, &len, EVP_sha256(), nullptr) != 1) return "????????";
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", md[0], md[1], md[2], md[3]);
}

}  // namespace client
