#pragma once
// The event catalogue: every journal event name with the message template the cloud shows,
// and the rendering of a cached record into the record uploaded on "log".
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "db/records.hpp"
#include "protocol/records.hpp"

namespace activity {

namespace event {
inline constexpr std::string_view kUserEnabled = "user_enabled";
inline constexpr std::string_view kUserDisabled = "user_disabled";
inline constexpr std::string_view kUserRenamed = "user_renamed";
inline constexpr std::string_view kUserPrivilegeChanged = "user_privilege_changed";
inline constexpr std::string_view kUserSignedOut = "user_signed_out";
inline constexpr std::string_view kAgentApproved = "agent_approved";
inline constexpr std::string_view kAgentUpgraded = "agent_upgraded";
inline constexpr std::string_view kAgentUninstalled = "agent_uninstalled";
inline constexpr std::string_view kUserLoginSucceeded = "user_login_succeeded";
inline constexpr std::string_view kUserLoginFailed = "user_login_failed";
inline constexpr std::string_view kUserCreated = "user_created";
inline constexpr std::string_view kUserPasswordUpdated = "user_password_updated";
}  // namespace event

// Record levels.
inline constexpr int kLevelInfo = 0;
inline constexpr int kLevelWarning = 1;
inline constexpr int kLevelError = 2;

// The template of a catalogued event; nullopt for any other name. [n] stands for the
// display argument with index n, counted from 0.
std::optional<std::string_view> Template(std::string_view event);

// "info", "warning", "error"; the empty text for any other level.
std::string_view LevelWord(int level);

// "administrator" -> "admin", "sudo" -> "admin (password required sudo)", anything else
// "general user"; compared after lower-casing.
std::string ToReadablePrivilege(std::string_view privilege);

// Replaces every "[n]" (decimal n) in tmpl with args[n], inserted as it is. Fails when n does
// not fit a 64-bit integer or is not a valid index ("index out of range").
core::Result<std::string> replaceWithArgs(std::string_view tmpl, std::span<const std::string> args);

// The uploaded form of a record; nullopt when its event is not catalogued or its template
// names an argument the record lacks.
std::optional<protocol::ActivityMessage> ToMessage(const db::ActivityCtx& record);

// The record with its field names, for log lines about one record.
std::string DescribeRecord(const db::ActivityCtx& record);

}  // namespace activity
