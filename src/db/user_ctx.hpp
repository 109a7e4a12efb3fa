#pragma once
// UserCtx: one directory user as the agent holds it, and one row of the verifier table
// (columns in field order). Printed with {} it shows its fields in braces without the
// secrets (hash metadata, verifier, salt, one-time-password key).
#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace db {

struct UserCtx {
  std::string UserID;
  std::string Username;
  std::string DisplayName;
  std::string HashType;
  std::string HashMeta;
  std::string SrpVerifier;
  std::string SrpSalt;
  std::string UserStatus;
  std::int64_t UID = 0;
  std::int64_t GID = 0;
  std::string TOTPKey;
  std::string Privilege;
  std::int64_t Version = 0;

  // True unless the status is exactly "Disabled".
  bool IsEnabled() const { return UserStatus != "Disabled"; }

  bool operator==(const UserCtx&) const = default;
};

}  // namespace db

template <>
struct fmt::formatter<db::UserCtx> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const db::UserCtx& u, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{{} {} {} {} {} {} {} {} {}}}", u.UserID, u.Username, u.DisplayName, u.HashType,
                          u.UserStatus, u.UID, u.GID, u.Privilege, u.Version);
  }
};
