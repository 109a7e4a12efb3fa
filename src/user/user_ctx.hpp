#pragma once
// Conversions between the cloud's user record and the agent's own.
#include "db/user_ctx.hpp"
#include "protocol/records.hpp"

namespace user {

// Copies the thirteen fields one to one.
db::UserCtx ToUserCtx(const protocol::UserInfo& info);

// True unless the status is exactly "Disabled".
inline bool IsEnabled(const db::UserCtx& user) { return user.IsEnabled(); }

}  // namespace user
