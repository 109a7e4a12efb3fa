/*
 * Turns the cloud's user record into the agent's own by plain assignment; a field added to both
 * records keeps its default in the result until it is copied here too.
 */
#include "user/user_ctx.hpp"

namespace user {

db::UserCtx ToUserCtx(const protocol::UserInfo& info) {
  db::UserCtx u;
  u.UserID = info.UserID;
  u.Username = info.Username;
  u.DisplayName = info.DisplayName;
  u.HashType = info.HashType;
  u.HashMeta = info.HashMeta;
  u.SrpVerifier = info.SrpVerifier;
  u.SrpSalt = info.SrpSalt;
  u.UserStatus = info.UserStatus;
  u.UID = info.UID;
  u.GID = info.GID;
  u.TOTPKey = info.TOTPKey;
  u.Privilege = info.Privilege;
  u.Version = info.Version;
  return u;
}

}  // namespace user
