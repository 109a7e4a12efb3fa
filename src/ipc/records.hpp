#pragma once
// The records of the pipe protocol and its error codes. Every message is one JSON object;
// keys match without regard to case on reading and unknown keys are ignored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace ipc {

// Error codes of the whole pipe protocol (the value of "code").
enum ErrorCode : int {
  kCodeNone = 0,             // handshake replies on success
  kCodeInternal = 1,         // internal failure, or one not covered below
  kCodeInvalidRequest = 2,   // the request cannot be parsed or names no action
  kCodeChallengeFailed = 3,  // the client's proof is wrong
  kCodeActionRequires = 4,   // the action needs an authenticated connection
  kCodeUserForbidden = 5,    // the user may not sign in here
  kCodeRequestTimeout = 6,   // the directory did not answer in time
  kCodeUnknownUserStatus = 7,
  kCodeUserDisabled = 8,
  kCodeUserStaged = 9,
  kCodeUserPasswordPending = 10,
  kCodeUserPasswordExpired = 11,
  kCodeOfflineLocked = 12,  // too many wrong passwords against the local records; wait
};

// Reasons sent with the codes.
inline constexpr std::string_view kReasonReadRequestFailed = "read request failed";
inline constexpr std::string_view kReasonSetPartialKeyFailed = "set partial key failed";
inline constexpr std::string_view kReasonGetSessionKeyFailed = "get session key failed";
inline constexpr std::string_view kReasonGenerateChallengeFailed = "generate challenge failed";
inline constexpr std::string_view kReasonSrpValidationFailed = "srp validation failed";
inline constexpr std::string_view kReasonRequestServerFailed = "request server failed";
inline constexpr std::string_view kReasonEncodeResponseFailed = "encode response failed";
inline constexpr std::string_view kReasonWriteResponseFailed = "write response failed";
inline constexpr std::string_view kReasonDbAccessError = "db access error";
inline constexpr std::string_view kReasonInternalError = "internal error";
inline constexpr std::string_view kReasonInvalidRequest = "invalid request";
inline constexpr std::string_view kReasonParseRequestFailed = "parse request failed";
inline constexpr std::string_view kReasonRequestError = "request error";
inline constexpr std::string_view kReasonChallengeFailed = "challenge failed";
inline constexpr std::string_view kReasonActionRequires = "action requires";
inline constexpr std::string_view kReasonOfflineExpired = "offline credentials expired";
inline constexpr std::string_view kReasonOfflineLocked = "too many failed offline sign-ins";

// Client to agent: the action name and its own record, handed on unparsed (empty when the
// request carries no "data").
struct Request {
  std::string Action;
  core::json::Raw Data;
  ORBIX_JSON_FIELDS(JSON_FIELD(Request, Action, "action"), JSON_FIELD(Request, Data, "data"))
};

struct ErrorResult {
  int Code = 0;
  std::string Reason;
  ORBIX_JSON_FIELDS(JSON_FIELD(ErrorResult, Code, "code"), JSON_FIELD(ErrorResult, Reason, "reason"))
};

// Agent to client, for routed actions and for errors outside the handshake: the handler's
// result record, or an ErrorResult with "success" false.
struct Response {
  bool Success = false;
  core::json::Json Data;
  // Data carries a secret: its texts and the encoded reply are wiped once the reply is sent.
  bool Secret = false;

  template <typename T>
  void SetData(bool success, const T& record) {
    Success = success;
    Data = core::json::ToJson(record);
  }

  ORBIX_JSON_FIELDS(JSON_FIELD(Response, Success, "success"), JSON_FIELD(Response, Data, "data"))
};

struct handleError {
  int Code = 0;
  std::string Reason;
  ORBIX_JSON_FIELDS(JSON_FIELD(handleError, Code, "code"), JSON_FIELD(handleError, Reason, "reason"))
};

// The code an error reply carries for err: the login broker's refusal and time-out have their
// own codes, anything else is an internal failure.
int ErrorCodeOf(const core::Error& err);

// The base of the handshake replies. "error" is always present; on success it reads code 0
// and an empty reason. A reply record lists these two fields first:
//   JSON_FIELD(authResponse, Success, "success"), JSON_FIELD(authResponse, Error, "error"), ...
struct ResponseWithError {
  bool Success = false;
  handleError Error;

  void SetErrorCode(int code, std::string_view reason) {
    Success = false;
    Error.Code = code;
    Error.Reason = std::string(reason);
  }
  // No error gives code 0; the reply still reads "success" false.
  void SetError(const std::optional<core::Error>& err, std::string_view reason) {
    Success = false;
    Error.Reason = std::string(reason);
    Error.Code = err ? ErrorCodeOf(*err) : kCodeNone;
  }

  ORBIX_JSON_FIELDS(JSON_FIELD(ResponseWithError, Success, "success"), JSON_FIELD(ResponseWithError, Error, "error"))
};

// The name of the agent's pipe in the pipe folder.
inline constexpr std::string_view kPipeName = "velkorn-service";

// The "auth" exchange (ipc/handshake.hpp).
struct authRequest {
  std::string Username;
  ORBIX_JSON_FIELDS(JSON_FIELD(authRequest, Username, "username"))
};

struct authResponse : ResponseWithError {
  std::optional<std::string> S;  // Base64 of the salt's minimal big-endian bytes
  std::string UserID;
  std::string HashType;
  std::string HashMeta;
  ORBIX_JSON_FIELDS(JSON_FIELD(authResponse, Success, "success"), JSON_FIELD(authResponse, Error, "error"),
                    JSON_FIELD(authResponse, S, "s_base64"), JSON_FIELD(authResponse, UserID, "user_id"),
                    JSON_FIELD(authResponse, HashType, "hash_type"), JSON_FIELD(authResponse, HashMeta, "hash_meta"))
};

struct exchangePartialKeyRequest {
  std::string A;
  ORBIX_JSON_FIELDS(JSON_FIELD(exchangePartialKeyRequest, A, "A_base64"))
};

struct exchangePartialKeyResponse : ResponseWithError {
  std::optional<std::string> B;
  ORBIX_JSON_FIELDS(JSON_FIELD(exchangePartialKeyResponse, Success, "success"),
                    JSON_FIELD(exchangePartialKeyResponse, Error, "error"),
                    JSON_FIELD(exchangePartialKeyResponse, B, "B_base64"))
};

struct challengeKeyRequest {
  std::string M;
  ORBIX_JSON_FIELDS(JSON_FIELD(challengeKeyRequest, M, "M_base64"))
};

struct challengeKeyResponse : ResponseWithError {
  std::optional<std::string> ServerM;
  ORBIX_JSON_FIELDS(JSON_FIELD(challengeKeyResponse, Success, "success"),
                    JSON_FIELD(challengeKeyResponse, Error, "error"),
                    JSON_FIELD(challengeKeyResponse, ServerM, "server_M_base64"))
};

struct doubleCheckRequest {
  bool Check = false;
  ORBIX_JSON_FIELDS(JSON_FIELD(doubleCheckRequest, Check, "check"))
};

struct doubleCheckResponse : ResponseWithError {
  ORBIX_JSON_FIELDS(JSON_FIELD(doubleCheckResponse, Success, "success"), JSON_FIELD(doubleCheckResponse, Error, "error"))
};

// The routed actions (ipc/actions.hpp).
struct AddActivityRequest {
  int Level = 0;
  std::int64_t LogTime = 0;  // milliseconds since 1970-01-01 UTC
  std::string Actor;
  std::string Event;
  std::vector<std::string> DisplayArgs;
  ORBIX_JSON_FIELDS(JSON_FIELD(AddActivityRequest, Level, "level"), JSON_FIELD(AddActivityRequest, LogTime, "log_time"),
                    JSON_FIELD(AddActivityRequest, Actor, "actor"), JSON_FIELD(AddActivityRequest, Event, "event"),
                    JSON_FIELD(AddActivityRequest, DisplayArgs, "display_args"))
};

struct CheckLoginRequest {
  std::uint64_t ProcessId = 0;
  ORBIX_JSON_FIELDS(JSON_FIELD(CheckLoginRequest, ProcessId, "process_id"))
};

struct SetConnectedRequest {
  bool Connected = false;
  ORBIX_JSON_FIELDS(JSON_FIELD(SetConnectedRequest, Connected, "connected"))
};

struct GetRandomKeyRequest {
  std::string Username;
  ORBIX_JSON_FIELDS(JSON_FIELD(GetRandomKeyRequest, Username, "username"))
};

// The records the actions answer with ({} for the empty ones).
struct EmptyResult {
  ORBIX_JSON_FIELDS()
};
struct ReadyResult {
  bool Ready = false;
  ORBIX_JSON_FIELDS(JSON_FIELD(ReadyResult, Ready, "ready"))
};
struct GetRandomKeyResult {
  std::string Key;
  ORBIX_JSON_FIELDS(JSON_FIELD(GetRandomKeyResult, Key, "key"))
};

}  // namespace ipc
