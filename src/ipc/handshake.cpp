#include "ipc/handshake.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>
#include <string>

#include "core/format.hpp"
#include "db/random_db.hpp"
#include "db/verifier_db.hpp"
#include "ipc/guess_throttle.hpp"
#include "ipc/log.hpp"
#include "ipc/offline_policy.hpp"
#include "login_manager/login_manager.hpp"
#include "signature/base64.hpp"
#include "srp/group.hpp"
#include "srp/password.hpp"
#include "user/names.hpp"
#include "utils/config.hpp"
#include "utils/flag_watcher.hpp"

namespace ipc {

namespace {

constexpr long long kDefaultLoginTimeoutSeconds = 5;
// A sign-in never waits longer than an hour for the directory, whatever the configuration says
// (a huge value would also overflow the wait's clock).
constexpr long long kMaxLoginTimeoutSeconds = 3600;

// Failures of the exchange that say why the user was refused.
const core::Error kClientProofFailed{"srp_server GoodClientProof failed"};
const core::Error kClientCheckFailed{"Client check srp failed"};
const core::Error kOfflineLocked{std::string(kReasonOfflineLocked)};

// One line per refused sign-in, naming the user and the reason, for the operator; the
// step-by-step lines stay as they are.
void logRefusal(std::string_view username, std::string_view reason) {
  LOG_WARN(Log(), "sign-in of {} refused: {}", core::Quoted{username}, reason);
}

// Why the directory gave no answer, as the operator should read it: the broker gives up at once
// when it cannot ask.
std::string silence(std::chrono::seconds limit, std::chrono::steady_clock::duration waited) {
  if (!utils::Flags().Get(utils::Connected)) return "the cloud session is not connected";
  if (waited < limit) return "the directory could not be asked";
  return fmt::format("the directory did not answer within {} s", limit.count());
}

std::string refusalReason(const core::Error& err, std::chrono::seconds limit, std::chrono::steady_clock::duration waited) {
  if (core::Is(err, login_manager::kUserNotFound)) return "unknown to the directory";
  if (core::Is(err, core::kUserForbidden)) return "not allowed on this device";
  if (core::Is(err, core::kLoginRequestTimeout)) return silence(limit, waited) + " and the local records are not ready";
  return fmt::format("the directory could not be asked ({})", err);
}

bool isDecimal(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The sign-in's wait for the directory. A value that is no number, or out of range, is logged
// once (until it changes) with the value taken instead.
std::chrono::seconds loginTimeout() {
  static std::mutex m;
  static std::string reported;
  const auto text = utils::GetConfig("login_timeout");
  const std::string raw = text ? *text : std::string();
  std::string problem;
  long long taken = kDefaultLoginTimeoutSeconds;
  if (!raw.empty() && !isDecimal(raw)) {
    problem = "is not a whole number of seconds";
  } else if (!raw.empty()) {
    // Too many digits for the parse: as far out of range as the sign says.
    const long long v = utils::GetIntConfig("login_timeout", raw.front() == '-' ? LLONG_MIN : LLONG_MAX);
    taken = std::clamp(v, 0LL, kMaxLoginTimeoutSeconds);
    if (taken != v) problem = fmt::format("is out of range (0 to {} s)", kMaxLoginTimeoutSeconds);
  }
  std::lock_guard l(m);
  if (problem.empty()) {
    reported.clear();
  } else if (raw != reported) {
    LOG_WARN(Log(), "login_timeout {} {}; {} s taken", core::Quoted{raw}, problem, taken);
    reported = raw;
  }
  return std::chrono::seconds(taken);
}

std::string base64(const srp::Bytes& bytes) {
  return signature::Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// One frame of the handshake; the end of the stream is a read failure here.
core::Result<std::string> readFrame(IChannel& channel) {
  auto frame = channel.Read();
  if (!frame) return core::Fail(frame.error());
  if (!*frame) return core::Fail(core::Error("EOF"));
  return std::move(**frame);
}

// A bare record whose byte string travels as Base64.
template <typename T>
core::Result<srp::Bytes> decodeBytes(std::string_view frame, std::string T::*field) {
  // T is deduced from the member pointer, so &challengeKeyRequest::M alone selects both the record
  // to decode and the field to read. Bad JSON and bad Base64 both come back as errors, which the
  // callers answer with kCodeInvalidRequest.
  auto record = core::json::Decode<T>(frame);
  if (!record) return core::Fail(record.error());
  auto bytes = signature::Base64Decode((*record).*field);
  if (!bytes) return core::Fail(bytes.error());
  return std::move(*bytes);
}

}  // namespace

core::Result<db::UserCtx> getUserInfo(std::string_view username) {
  LOG_INFO(Log(), "getUserInfo: {}", username);
  auto user = db::RandomDb().GetUser("", username);
  if (!user) {
    LOG_INFO(Log(), "GetUser: {}", user.error());
    return core::Fail(user.error());
  }
  // Verifiers are looked up by user id, so the name has to be resolved first; a name absent from
  // the random-key database fails here even if a verifier exists.
  auto ctx = db::VerifierDb().GetByUserID(user->UserID);
  if (!ctx) {
    LOG_INFO(Log(), "GetByUserID ({})", ctx.error());
    return core::Fail(ctx.error());
  }
  return ctx;
}

// The comparison is exact, so a status in another letter case, such as "disabled", is reported as
// unknown with its text in the reason.
void setUserStatusError(authResponse& response, std::string_view status) {
  if (status == "Disabled") {
    response.SetErrorCode(kCodeUserDisabled, "user disabled");
  } else if (status == "Staged") {
    response.SetErrorCode(kCodeUserStaged, "user staged");
  } else if (status == "PasswordPending") {
    response.SetErrorCode(kCodeUserPasswordPending, "user password pending");
  } else if (status == "PasswordExpired") {
    response.SetErrorCode(kCodeUserPasswordExpired, "user password expired");
  } else {
    response.SetErrorCode(kCodeUnknownUserStatus, fmt::format("unknown user status ({})", status));
  }
}

core::Result<db::UserCtx> syncData(std::string_view data, IChannel& channel, bool* offline) {
  LOG_INFO(Log(), "srp: sync data");
  authResponse response;
  auto request = core::json::Decode<authRequest>(data);
  if (!request) {
    LOG_ERROR(Log(), "Fail to parse auth request ({}, {})", request.error(), data);
    response.SetErrorCode(kCodeInvalidRequest, kReasonParseRequestFailed);
    responseClient(response, channel);
    return core::Fail(request.error());
  }
  const std::string& name = request->Username;

  core::Result<db::UserCtx> user = core::Fail(core::kUserForbidden);
  const bool reserved = user::SameUsername(name, user::kGuestAccount) || user::SameUsername(name, user::kServiceAccount);
  std::chrono::seconds limit{0};
  std::chrono::steady_clock::duration waited{0};
  if (!reserved) {
    limit = loginTimeout();
    const auto asked = std::chrono::steady_clock::now();
    user = login_manager::LoginManager().Request(name, limit);
    waited = std::chrono::steady_clock::now() - asked;
  }
  if (!user) {
    const core::Error err = user.error();
    if (core::Is(err, core::kLoginRequestTimeout) && utils::Flags().Get(utils::VerifierDbReady)) {
      const std::string why = silence(limit, waited);
      LOG_INFO(Log(), "sign-in of {} from the local records: {}", core::Quoted{name}, why);
      LOG_INFO(Log(), "fallback to get db user data");
      user = getUserInfo(name);
      if (!user) {
        LOG_WARN(Log(), "login request failed with db ({})", user.error());
        logRefusal(name, why + " and there is no local record");
        response.SetError(err, kReasonRequestServerFailed);
        responseClient(response, channel);
        return core::Fail(err);
      }
      if (auto refusal = Policy()->CheckOffline(user->UserID)) {
        logRefusal(name, refusal->reason);
        response.SetErrorCode(refusal->code, refusal->reason);
        responseClient(response, channel);
        return core::Fail(core::Error(refusal->reason));
      }
      if (offline != nullptr) *offline = true;
    } else {
      LOG_WARN(Log(), "login request failed ({})", err);
      logRefusal(name, reserved ? std::string("a reserved account name, never signed in") : refusalReason(err, limit, waited));
      response.SetError(err, kReasonRequestServerFailed);
      responseClient(response, channel);
      return core::Fail(err);
    }
  }

  if (user->UserStatus != "Active") {
    auto err = core::Errorf("user disabled ({})", name);
    LOG_INFO(Log(), "{}", err);
    setUserStatusError(response, user->UserStatus);
    logRefusal(name, response.Error.Reason);
    responseClient(response, channel);
    return core::Fail(err);
  }
  response.Success = true;
  response.S = base64(srp::SaltBytesFromHex(user->SrpSalt));
  response.UserID = user->UserID;
  response.HashType = user->HashType;
  response.HashMeta = user->HashMeta;
  responseClient(response, channel);
  return user;
}

// Gives the engine the client's public value and answers with the engine's own. The engine keeps
// that state for challengeKey, so both steps must get the same object.
core::Status exchangePartialKey(srp::SRP& engine, IChannel& channel) {
  LOG_INFO(Log(), "srp: exchange partial key");
  exchangePartialKeyResponse response;
  auto frame = readFrame(channel);
  if (!frame) {
    LOG_ERROR(Log(), "Failed to read key request ({})", frame.error());
    response.SetError(frame.error(), kReasonReadRequestFailed);
    responseClient(response, channel);
    return core::Fail(frame.error());
  }
  auto a = decodeBytes(*frame, &exchangePartialKeyRequest::A);
  if (!a) {
    LOG_ERROR(Log(), "Failed to parse key request ({}, {})", a.error(), *frame);
    response.SetErrorCode(kCodeInvalidRequest, kReasonParseRequestFailed);
    responseClient(response, channel);
    return core::Fail(a.error());
  }
  // A value the engine rejects ends the exchange here, before B is sent.
  if (auto st = engine.SetOthersPublic(srp::BigInt::FromBytes(*a)); !st) {
    LOG_ERROR(Log(), "Failed to set other key ({})", st.error());
    response.SetErrorCode(kCodeInternal, kReasonSetPartialKeyFailed);
    responseClient(response, channel);
    return st;
  }
  response.Success = true;
  response.B = base64(engine.EphemeralPublic().ToBytes());
  responseClient(response, channel);
  return {};
}

core::Status challengeKey(srp::SRP& engine, std::string_view identity, std::string_view salt, IChannel& channel,
                         const ProofJudge& judge) {
  LOG_INFO(Log(), "srp: challenge key");
  challengeKeyResponse response;
  auto frame = readFrame(channel);
  if (!frame) {
    LOG_ERROR(Log(), "Fail to read challenge request failed ({})", frame.error());
    response.SetError(frame.error(), kReasonReadRequestFailed);
    responseClient(response, channel);
    return core::Fail(frame.error());
  }
  auto proof = decodeBytes(*frame, &challengeKeyRequest::M);
  if (!proof) {
    LOG_ERROR(Log(), "Fail to parse challenge request ({})", proof.error());
    response.SetErrorCode(kCodeInvalidRequest, kReasonParseRequestFailed);
    responseClient(response, channel);
    return core::Fail(proof.error());
  }
  if (auto key = engine.Key(); !key) {
    auto err = core::Wrapf(key.error(), "Fail to get server session key ({})", key.error());
    LOG_ERROR(Log(), "{}", err);
    response.SetErrorCode(kCodeInternal, kReasonGetSessionKeyFailed);
    responseClient(response, channel);
    return core::Fail(err);
  }
  auto m = engine.M(srp::SaltBytesFromHex(salt), identity);
  if (!m) {
    LOG_ERROR(Log(), "Fail to generate challenge request ({})", m.error());
    response.SetError(m.error(), kReasonGenerateChallengeFailed);
    responseClient(response, channel);
    return core::Fail(m.error());
  }
  // identity is the user id, so every spelling of the name shares one throttle.
  const std::function<bool()> compare = [&] { return engine.GoodClientProof(*proof); };
  const ProofVerdict verdict = Throttle()->Judge(identity, [&] {
    if (judge) return judge(compare);
    return compare() ? ProofVerdict::kRight : ProofVerdict::kWrong;
  });
  if (verdict == ProofVerdict::kRefused) {
    response.SetErrorCode(kCodeOfflineLocked, kReasonOfflineLocked);
    responseClient(response, channel);
    return core::Fail(kOfflineLocked);
  }
  if (verdict == ProofVerdict::kWrong) {
    LOG_WARN(Log(), "{}", kClientProofFailed);
    response.SetErrorCode(kCodeChallengeFailed, kReasonChallengeFailed);
    responseClient(response, channel);
    return core::Fail(kClientProofFailed);
  }
  response.Success = true;
  response.ServerM = base64(*m);
  responseClient(response, channel);
  return {};
}

// Reads the client's verdict on the agent's proof, which makes the authentication mutual. The
// engine is not needed here, as the verdict is a plain flag.
core::Status doubleCheck([[maybe_unused]] srp::SRP& engine, IChannel& channel) {
  LOG_INFO(Log(), "srp: double check");
  doubleCheckResponse response;
  auto frame = readFrame(channel);
  if (!frame) {
    LOG_ERROR(Log(), "Fail to read challenge request failed ({})", frame.error());
    response.SetError(frame.error(), kReasonReadRequestFailed);
    responseClient(response, channel);
    return core::Fail(frame.error());
  }
  auto request = core::json::Decode<doubleCheckRequest>(*frame);
  if (!request) {
    LOG_ERROR(Log(), "Fail to parse challenge request ({})", request.error());
    response.SetErrorCode(kCodeInvalidRequest, kReasonParseRequestFailed);
    responseClient(response, channel);
    return core::Fail(request.error());
  }
  // A false verdict is a refusal by the client, answered with a code of its own and kept apart
  // from a wrong password in the log.
  if (!request->Check) {
    response.SetErrorCode(kCodeInternal, kReasonSrpValidationFailed);
    responseClient(response, channel);
    return core::Fail(kClientCheckFailed);
  }
  response.Success = true;
  responseClient(response, channel);
  return {};
}

core::Result<SessionKey> srpHandshake(std::string_view data, IChannel& channel) {
  bool offline = false;
  auto user = syncData(data, channel, &offline);
  if (!user) return core::Fail(user.error());

  // A user without a usable verifier still gets an engine: its B is zero and the exchange
  // fails when the session key is due.
  auto [engine, ignored] = srp::NewSRPServer(srp::RegisteredGroup(srp::kPasswordGroup),
                                             srp::NumberFromString(user->SrpVerifier), srp::PipeMultiplier());
  (void)ignored;
  auto refused = [&](const core::Error& err) {
    logRefusal(user->Username, core::Is(err, kClientProofFailed)   ? std::string("wrong password")
                               : core::Is(err, kClientCheckFailed) ? std::string("the client did not accept the agent's proof")
                               : core::Is(err, kOfflineLocked)     ? std::string(kReasonOfflineLocked)
                                                                   : fmt::format("the exchange failed ({})", err));
    return core::Fail(err);
  };
  if (auto st = exchangePartialKey(engine, channel); !st) return refused(st.error());
  // The offline policy hears of the password before the client hears the answer. A sign-in from
  // the local records is judged against the lock as it stands now: other connections' proofs
  // may have engaged it since this one was let in.
  auto judge = [&](const std::function<bool()>& compare) {
    auto policy = Policy();
    if (offline) return policy->JudgeOffline(user->UserID, compare);
    if (!compare()) return ProofVerdict::kWrong;
    policy->SucceededOnline(user->UserID);
    return ProofVerdict::kRight;
  };
  if (auto st = challengeKey(engine, user->UserID, user->SrpSalt, channel, judge); !st) return refused(st.error());
  if (auto st = doubleCheck(engine, channel); !st) return refused(st.error());
  auto key = engine.Key();
  if (!key) return core::Fail(key.error());
  return SessionKey(key->begin(), key->end());
}

}  // namespace ipc
