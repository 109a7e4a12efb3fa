#pragma once
// The "auth" exchange of the pipe: an SRP-6a proof of the user's password against the
// verifier from the directory (or the local databases when the directory is silent), after
// which the connection is encrypted under the session key.
//
// Wire order (C client, A agent), each line one frame:
//   C {"action":"auth","data":{"username":...}}  A authResponse (salt, user id, hash scheme)
//   C {"A_base64":...}                            A {"B_base64":...}
//   C {"M_base64":...}                            A {"server_M_base64":...}
//   C {"check":true|false}                        A success or code 1
// Every step reads one frame and writes exactly one reply, also when it fails.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "db/user_ctx.hpp"
#include "ipc/channel.hpp"
#include "ipc/guess_throttle.hpp"
#include "ipc/records.hpp"
#include "ipc/server.hpp"
#include "srp/srp.hpp"

namespace ipc {

// The whole exchange; the 32-byte session key, or the error of the first failing step.
core::Result<SessionKey> srpHandshake(std::string_view data, IChannel& channel);

// The steps, in the order srpHandshake runs them.
// offline, when given, tells whether the user came from the local records.
core::Result<db::UserCtx> syncData(std::string_view data, IChannel& channel, bool* offline = nullptr);
// The user from the local databases: random-key database by name, then verifier by user id.
core::Result<db::UserCtx> getUserInfo(std::string_view username);
// The refusal for a status other than "Active".
void setUserStatusError(authResponse& response, std::string_view status);
core::Status exchangePartialKey(srp::SRP& engine, IChannel& channel);
// judge, when given, decides on the proof in place of comparing it alone: it gets the comparison
// and runs in the user's turn of the guess throttle, before the reply goes out. A refused proof
// is answered as a locked offline sign-in.
using ProofJudge = std::function<ProofVerdict(const std::function<bool()>& compare)>;
core::Status challengeKey(srp::SRP& engine, std::string_view identity, std::string_view salt, IChannel& channel,
                         const ProofJudge& judge = {});
core::Status doubleCheck(srp::SRP& engine, IChannel& channel);

}  // namespace ipc
