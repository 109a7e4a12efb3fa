/*
 * Turns account and agent events into records and writes them to the activity cache. The event
 * functions build their arguments and go through record to AddToCache, which appends to an
 * in-memory queue and then tries to insert that whole queue, so a new record does not overtake one
 * that failed earlier. Separate mutexes guard the kept host name and the queue. The pending flag
 * is raised last, which wakes a thread waiting on it.
 */
#include "activity/journal.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "activity/catalogue.hpp"
#include "activity/log.hpp"
#include "activity/pending.hpp"
#include "db/activity_db.hpp"
#include "system/manager.hpp"
#include "utils/config.hpp"

namespace activity {
namespace {

constexpr std::string_view kAgentVersionKey = "agent_version";

std::mutex hostMutex;
std::optional<std::string> hostName;

// Records whose insert failed (the database locked by another process, a full disk), oldest
// first, kept for the next insert or upload pass instead of being lost. Bounded so a cache that
// never comes back cannot grow the agent without limit.
constexpr std::size_t kMaxHeldRecords = 10000;
std::mutex heldMutex;
std::vector<db::ActivityCtx> held;

// Under heldMutex: inserts everything held in one transaction.
core::Status insertHeldLocked() {
  if (held.empty()) return {};
  if (auto st = db::ActivityDb().InsertActivityCache(held); !st) return st;
  // Reached only after a successful insert; on failure the queue keeps its contents and order for
  // the next attempt.
  held.clear();
  return {};
}

void record(std::string_view event, std::vector<std::string> args) {
  db::ActivityCtx r;
  r.Level = kLevelInfo;
  r.LogTime = std::chrono::system_clock::now();
  r.Actor = std::string(kSystemActor);
  r.Event = std::string(event);
  r.DisplayArgs = std::move(args);
  AddToCache(std::move(r));
}

}  // namespace

std::string HostName() {
  std::lock_guard lock(hostMutex);
  if (!hostName) {
    auto name = sysfacts::Manager().Hostname();
    // A failed read is kept as an empty string, which still counts as a value, so the lookup is
    // not repeated on later calls.
    hostName = name ? *name : std::string();
  }
  return *hostName;
}

void ResetHostNameForTest() {
  std::lock_guard lock(hostMutex);
  hostName.reset();
}

void AddToCache(db::ActivityCtx record) {
  {
    std::lock_guard lock(heldMutex);
    // Checked before the append: at 10000 held records the oldest goes and the new one brings the
    // count back to 10000.
    if (held.size() == kMaxHeldRecords) {
      LOG_ERROR(Log(), "activity cache unavailable: dropping the oldest held record ({})", held.front().Event);
      held.erase(held.begin());
    }
    held.push_back(std::move(record));
    if (auto st = insertHeldLocked(); !st) {
      LOG_ERROR(Log(), "InsertActivityCache: {} ({} records held for a retry)", st.error(), held.size());
    }
  }
  // Set after heldMutex is released, because the uploader takes the two locks the other way round:
  // Fetch holds the flag's mutex while SaveHeldRecords takes heldMutex. Nesting them here could
  // deadlock. Setting the flag after the insert also means a listing that just missed this record
  // cannot leave the flag cleared.
  PendingActivity().Set(true);
}

core::Status SaveHeldRecords() {
  std::lock_guard lock(heldMutex);
  // Read before the insert, which empties the queue on success.
  const std::size_t count = held.size();
  auto st = insertHeldLocked();
  if (st && count > 0) LOG_INFO(Log(), "Saved {} held activity records", count);
  return st;
}

std::size_t HeldRecordCount() {
  std::lock_guard lock(heldMutex);
  return held.size();
}

void AddUserEnabled(std::string_view username) {
  record(event::kUserEnabled, {std::string(username), HostName()});
}

void AddUserDisabled(std::string_view username) {
  record(event::kUserDisabled, {std::string(username), HostName()});
}

void AddUserRenamed(std::string_view oldName, std::string_view newName) {
  record(event::kUserRenamed, {std::string(oldName), std::string(newName), HostName()});
}

void AddUserPrivilegeChanged(std::string_view username, std::string_view oldPrivilege, std::string_view newPrivilege) {
  record(event::kUserPrivilegeChanged,
         {std::string(username), ToReadablePrivilege(oldPrivilege), ToReadablePrivilege(newPrivilege), HostName()});
}

void AddUserSignedOut(std::string_view username) {
  record(event::kUserSignedOut, {std::string(username), HostName()});
}

void AddAgentApproved() { record(event::kAgentApproved, {HostName()}); }

void AddAgentUpgraded(std::string_view version) {
  record(event::kAgentUpgraded, {HostName(), std::string(version)});
}

void UpdateIfAgentUpgraded(std::string_view version) {
  if (auto stored = utils::GetConfig(kAgentVersionKey); stored && *stored == version) return;
  // Stored before the event is recorded, so a version that cannot be saved does not produce
  // another upgrade event at every start.
  if (auto st = utils::SetConfig(kAgentVersionKey, version); !st) {
    LOG_ERROR(Log(), "utils.SetConfig {}", st.error());
    return;
  }
  AddAgentUpgraded(version);
}

}  // namespace activity
