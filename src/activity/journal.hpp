#pragma once
// Recording journal events: each operation writes one record to the activity cache and marks
// the cache as holding something to upload. Nothing is reported to the caller; failures are
// logged. Safe from any thread.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "db/records.hpp"

namespace activity {

// The actor of every event the agent records itself.
inline constexpr std::string_view kSystemActor = "system";

// The computer's name, read on first use and kept; the empty text when it cannot be read.
std::string HostName();
// Forgets the kept name so the next use reads it again (tests).
void ResetHostNameForTest();

// Inserts record into the activity cache (its ID is assigned there), then sets the pending flag,
// also when the insert failed. A record whose insert fails is held in memory, in order, and
// inserted with the next record or by SaveHeldRecords.
void AddToCache(db::ActivityCtx record);
// Inserts the held records, if any (the uploader calls it before each listing, the service at stop).
core::Status SaveHeldRecords();
std::size_t HeldRecordCount();

// Each records one level-0 "system" event stamped now, with the host name among its arguments.
void AddUserEnabled(std::string_view username);
void AddUserDisabled(std::string_view username);
void AddUserRenamed(std::string_view oldName, std::string_view newName);
// The privileges are recorded as their readable words.
void AddUserPrivilegeChanged(std::string_view username, std::string_view oldPrivilege, std::string_view newPrivilege);
void AddUserSignedOut(std::string_view username);
void AddAgentApproved();
void AddAgentUpgraded(std::string_view version);

// Called once at start with the agent's own version: when the stored "agent_version" differs
// or is missing, stores version and records "agent_upgraded".
void UpdateIfAgentUpgraded(std::string_view version);

}  // namespace activity
