#include "handler/sync_service.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "activity/journal.hpp"
#include "db/random_db.hpp"
#include "db/verifier_db.hpp"
#include "handler/log.hpp"
#include "login_manager/login_manager.hpp"
#include "protocol/message.hpp"
#include "status/writer.hpp"
#include "user/user.hpp"
#include "utils/system_lock.hpp"
#include "websocket/conversation.hpp"

namespace handler {
namespace {

constexpr std::string_view kStatusActive = "Active";

std::atomic<std::chrono::nanoseconds::rep> lockWait{
    std::chrono::duration_cast<std::chrono::nanoseconds>(user::kSyncCriticalWait).count()};

// The local accounts seen by the last SyncUser; only they tell a new local account apart.
std::mutex previousMu;
std::vector<std::string> previousLocalAccounts;

// Holds SyncCritical for one half of the sync; Entered() is false when it was not obtained
// (already logged).
class syncCritical {
 public:
  syncCritical() : lock_(user::SyncCritical()) {
    const std::chrono::nanoseconds wait(lockWait.load());
    auto st = utils::EnterCritical(*lock_, wait, [&] {
      LOG_INFO(Log(), "lock user.SyncCritical is held elsewhere, waiting up to {} ms",
               std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    });
    if (st) {
      entered_ = true;
    } else if (core::Is(st.error(), core::kServiceAborted)) {
      LOG_ERROR(Log(), "lock user.SyncCritical, service aborted");
    } else {
      LOG_ERROR(Log(), "lock user.SyncCritical, {}", st.error());
    }
  }
  ~syncCritical() {
    if (!entered_) return;
    if (auto st = utils::LeaveCritical(*lock_); !st) LOG_ERROR(Log(), "unlock user.SyncCritical, {}", st.error());
  }
  syncCritical(const syncCritical&) = delete;
  syncCritical& operator=(const syncCritical&) = delete;

  bool Entered() const { return entered_; }

 private:
  std::shared_ptr<utils::ISystemLock> lock_;
  bool entered_ = false;
};

bool existsIn(user::UserInterface& users, std::string_view name, std::span<const std::string> names) {
  // Names usually match exactly; the case-insensitive pass is only needed when they do not.
  for (const auto& n : names) {
    if (n == name) return true;
  }
  for (const auto& n : names) {
    if (users.SameUsername(n, name)) return true;
  }
  return false;
}

bool isSkipped(user::UserInterface& users, std::string_view name) {
  return users.SameUsername(name, kGuestAccount) || users.SameUsername(name, kServiceAccount);
}

bool alreadyLoggedOut(const core::Status& st) { return !st && core::Is(st.error(), core::kUserAlreadyLoggedOut); }

// The random-key row for record. pending holds rows prepared earlier in the same answer but
// not yet written, so a user listed twice starts from its first row. unchanged (when given) is
// set when the row read back (stored, or pending) already is the row to write.
core::Result<db::RandomDbUserCtx> randomRowFor(bool passwordChanged, const protocol::UserInfo& record,
                                               const std::map<std::string, db::RandomDbUserCtx>* pending,
                                               bool* unchanged = nullptr) {
  if (unchanged != nullptr) *unchanged = false;
  const db::RandomDbUserCtx* earlier = nullptr;
  if (pending != nullptr) {
    if (auto it = pending->find(record.UserID); it != pending->end()) earlier = &it->second;
  }
  db::RandomDbUserCtx row;
  if (passwordChanged) {
    row.PwDirty = true;
  } else if (earlier != nullptr) {
    row = *earlier;
  } else {
    auto stored = db::RandomDb().GetUser(record.UserID, "");
    if (stored) {
      row = std::move(*stored);
    } else if (!core::Is(stored.error(), core::kUserNotFound)) {
      LOG_ERROR(Log(), "Failed to GetUser {}", stored.error());
      return core::Fail(stored.error());
    }
  }
  const std::optional<db::RandomDbUserCtx> before =
      passwordChanged || row.UserID.empty() ? std::nullopt : std::optional<db::RandomDbUserCtx>(row);
  row.UserID = record.UserID;
  row.FullName = record.DisplayName;
  row.Username = record.Username;
  row.HashType = record.HashType;
  row.HashMeta = record.HashMeta;
  if (unchanged != nullptr) *unchanged = before && *before == row;
  return row;
}

core::Status insertRandomRow(const db::RandomDbUserCtx& row) {
  auto st = db::RandomDb().InsertUser(std::span<const db::RandomDbUserCtx>(&row, 1));
  if (!st) LOG_ERROR(Log(), "Failed to InsertUser {}", st.error());
  return st;
}

core::Status insertVerifierRow(const db::UserCtx& row) {
  return db::VerifierDb().Insert(std::span<const db::UserCtx>(&row, 1));
}

// Removes a user from both databases; the first failure is logged and returned.
core::Status removeFromDbs(const db::UserCtx& target) {
  if (auto st = db::VerifierDb().Delete(std::span<const db::UserCtx>(&target, 1)); !st) {
    LOG_ERROR(Log(), "VerifierDb Delete failed {} {}", target.UserID, st.error());
    return st;
  }
  db::RandomDbUserCtx key;
  key.UserID = target.UserID;
  if (auto st = db::RandomDb().DeleteUser(key); !st) {
    LOG_ERROR(Log(), "RandomDb Delete failed {} {}", target.UserID, st.error());
    return st;
  }
  return core::Ok();
}

// One waiting sign-in to wake once the whole answer has been applied.
struct wakeUp {
  db::UserCtx record;
  bool forbidden = false;
  bool notFound = false;  // the directory does not know the name
};

// One user of the update list whose database rows are to be written.
struct update {
  const protocol::UserInfo* info = nullptr;
  db::UserCtx record;
  std::optional<db::UserCtx> stored;  // nullopt: new to the databases
  bool passwordChanged = false;
  // The rows to write: the record, but under the name of the account the user is bound to
  // until a pending rename of that account is done, so the rows always name a real account.
  db::UserCtx row;
  db::RandomDbUserCtx randomRow;
  // Whether a row differs from what its database holds (or will hold once the rows of this
  // answer prepared before it are written). A row that is already stored is not written again.
  bool verifierChanged = true;
  bool randomChanged = true;
  bool written = true;
  // Whether an account had the record's name when the answer was prepared; while no account
  // of the answer is renamed that is still so, and the look-up is not repeated.
  std::optional<bool> accountFound;
};

// Which account each stored user is bound to (user identifier to account name), kept up to
// date while one answer renames accounts.
using bindings = std::map<std::string, std::string>;

// A user of the removal lists: out of both databases, signed out and disabled.
// A name the directory does not know may be a user it has renamed whose account still has the
// old name (a rename that waits for the user's processes): such a stored user is asked for again
// by identifier (into reask), and only that answer removes it.
void removeEntry(user::UserInterface& users, std::span<const db::UserCtx> dbUsers, const std::string& entry,
                 std::string_view idType, std::vector<wakeUp>& wake,
                 std::vector<protocol::GetSingleUser>* reask = nullptr) {
  std::optional<std::string> targetName;
  if (idType == protocol::kIDTypeUsername) targetName = entry;
  const db::UserCtx* target = nullptr;
  for (const auto& u : dbUsers) {
    bool match = false;
    if (idType == protocol::kIDTypeID) {
      match = entry == u.UserID;
    } else if (idType == protocol::kIDTypeUsername) {
      match = users.SameUsername(entry, u.Username);
    }
    if (match) {
      target = &u;
      targetName = u.Username;
    }
  }
  if (targetName) {
    db::UserCtx forbidden;
    forbidden.Username = *targetName;
    wake.push_back({std::move(forbidden), true});
  }
  if (target == nullptr || isSkipped(users, *targetName)) return;
  if (reask != nullptr && idType == protocol::kIDTypeUsername) {
    LOG_INFO(Log(), "Directory knows no user named {}: asking for {} by identifier", *targetName, target->UserID);
    reask->push_back({target->UserID, 0});  // version 0: the whole record, whatever changed
    return;
  }

  const std::string& name = *targetName;
  LOG_INFO(Log(), "Remove account {} from db", name);
  if (!removeFromDbs(*target)) return;

  auto found = users.IsExists(name);
  if (!found) {
    LOG_ERROR(Log(), "user.IsExists {} {}", target->UserID, found.error());
    return;
  }
  if (!*found) return;

  auto out = users.Logout(name);
  if (out) {
    activity::AddUserSignedOut(name);
  } else if (!alreadyLoggedOut(out)) {
    LOG_ERROR(Log(), "user.Logout {} {}", name, out.error());
    return;
  }

  auto enabled = users.GetEnabled(name);
  if (!enabled) {
    LOG_ERROR(Log(), "user.GetEnabled {} {}", target->UserID, enabled.error());
    return;
  }
  if (!*enabled) return;
  if (auto st = users.SetEnabled(name, false); !st) {
    LOG_ERROR(Log(), "user.SetEnabled {} {}", name, st.error());
    return;
  }
  activity::AddUserDisabled(name);
}

// Looks the update list up in the databases and prepares the rows to write. Users that fail
// here or are skipped accounts are left out.
std::vector<update> prepareUpdates(user::UserInterface& users, std::span<const protocol::UserInfo> infos,
                                   std::vector<wakeUp>& wake) {
  std::vector<update> out;
  out.reserve(infos.size());
  // Rows prepared for this answer but not yet written, by user identifier.
  std::map<std::string, db::UserCtx> pendingVerifier;
  std::map<std::string, db::RandomDbUserCtx> pendingRandom;
  for (const auto& info : infos) {
    update u;
    u.info = &info;
    u.record = user::ToUserCtx(info);
    wake.push_back({u.record, false});

    if (auto it = pendingVerifier.find(info.UserID); it != pendingVerifier.end()) {
      u.stored = it->second;
    } else if (auto stored = db::VerifierDb().GetByUserID(info.UserID); stored) {
      u.stored = std::move(*stored);
    } else if (!core::Is(stored.error(), core::kUserNotFound)) {
      LOG_ERROR(Log(), "Update account (GetByUsername) failed {}, {}", info.Username, stored.error());
      continue;
    }
    if (isSkipped(users, info.Username)) continue;
    // A directory user carrying a system account's name gets nothing stored or applied, and
    // a sign-in by that name is refused rather than handed a system account.
    auto found = users.IsExists(info.Username);
    if (!found && core::Is(found.error(), user::kErrSystemAccount)) {
      LOG_ERROR(Log(), "Directory user {} ({}) refused: {}", info.Username, info.UserID, found.error());
      wake.back().forbidden = true;
      continue;
    }
    if (found) u.accountFound = *found;

    if (!u.stored) {
      u.passwordChanged = true;  // a first row starts dirty
    } else {
      u.passwordChanged = u.stored->SrpSalt != info.SrpSalt || u.stored->SrpVerifier != info.SrpVerifier;
      if (u.passwordChanged) LOG_INFO(Log(), "{} password changed", info.Username);
    }
    bool randomUnchanged = false;
    auto row = randomRowFor(u.passwordChanged, info, &pendingRandom, &randomUnchanged);
    if (!row) {
      LOG_ERROR(Log(), "fail to insert into random db ({})", row.error());
      continue;
    }
    u.randomRow = std::move(*row);
    u.row = u.record;
    if (u.stored && !users.SameUsername(u.stored->Username, info.Username)) {
      u.row.Username = u.stored->Username;
      u.randomRow.Username = u.stored->Username;
      randomUnchanged = false;
    }
    u.randomChanged = !randomUnchanged;
    u.verifierChanged = !u.stored || !(*u.stored == u.row);
    pendingRandom[info.UserID] = u.randomRow;
    pendingVerifier[info.UserID] = u.row;
    out.push_back(std::move(u));
  }
  return out;
}

// Writes the prepared rows that differ from the stored ones, each database in one transaction;
// a database with nothing to change is not written at all, so an answer that changes nothing
// costs no write and no wait for the disk. When a batch fails, its rows are written one by one
// so only the failing users are left out.
void writeUpdates(std::vector<update>& updates) {
  std::vector<db::RandomDbUserCtx> randomRows;
  for (const auto& u : updates) {
    if (u.randomChanged) randomRows.push_back(u.randomRow);
  }
  if (!randomRows.empty() && !db::RandomDb().InsertUser(randomRows)) {
    for (auto& u : updates) {
      if (!u.randomChanged) continue;
      if (auto st = insertRandomRow(u.randomRow); !st) {
        LOG_ERROR(Log(), "fail to insert into random db ({})", st.error());
        u.written = false;
      }
    }
  }

  std::vector<db::UserCtx> verifierRows;
  for (const auto& u : updates) {
    if (u.written && u.verifierChanged) verifierRows.push_back(u.row);
  }
  if (verifierRows.empty() || db::VerifierDb().Insert(verifierRows)) return;
  for (auto& u : updates) {
    if (!u.written || !u.verifierChanged) continue;
    if (auto st = insertVerifierRow(u.row); !st) {
      LOG_ERROR(Log(), "fail to insert into verifier db ({})", st.error());
      u.written = false;
    }
  }
}

// Rewrites the rows of a stored user under the name its account has now.
void rebindRows(const std::string& userID, const std::string& name) {
  auto row = db::VerifierDb().GetByUserID(userID);
  if (!row) {
    LOG_ERROR(Log(), "GetByUserID {} failed ({})", userID, row.error());
    return;
  }
  row->Username = name;
  if (auto st = insertVerifierRow(*row); !st) LOG_ERROR(Log(), "fail to insert into verifier db ({})", st.error());
  auto random = db::RandomDb().GetUser(userID, "");
  if (!random) {
    LOG_ERROR(Log(), "Failed to GetUser {}", random.error());
    return;
  }
  random->Username = name;
  if (auto st = insertRandomRow(*random); !st) LOG_ERROR(Log(), "fail to insert into random db ({})", st.error());
}

// The identifier of the stored user, other than self, whose account has this name.
const std::string* boundTo(user::UserInterface& users, const bindings& bound, std::string_view name,
                           const std::string& self) {
  for (const auto& [id, accountName] : bound) {
    if (id != self && users.SameUsername(accountName, name)) return &id;
  }
  return nullptr;
}

// Renames the account of a stored user to its record's name. The user's rows name the account
// as it is: the new name once the rename is done, the old one while it is not, so a failed
// rename strands nobody and the next sync tries again. An account that had to make way and
// belongs to another stored user keeps that user: its rows follow the account's new name.
void renameAccount(user::UserInterface& users, update& u, bindings& bound) {
  const std::string& name = u.record.Username;
  const std::string oldName = bound[u.record.UserID];
  // The journal names the user as the answer found it, not a name it was moved aside to.
  const std::string& formerName = u.stored->Username;
  LOG_INFO(Log(), "User rename from {} to {}", oldName, name);
  if (auto st = users.LogoutWithoutCheck(oldName); !st && !alreadyLoggedOut(st)) {
    LOG_ERROR(Log(), "Failed to logout user {} ({})", oldName, st.error());
    return;
  }
  const std::string* holder = boundTo(users, bound, name, u.record.UserID);
  const std::string holderID = holder != nullptr ? *holder : std::string();
  std::string movedAside;
  if (auto st = users.ForceRename(oldName, name, kRenamePattern, kRenameTries, &movedAside); !st) {
    LOG_ERROR(Log(), "Failed to rename user '{}' to '{}' ({})", oldName, name, st.error());
    return;
  }
  if (!movedAside.empty() && !holderID.empty()) {
    LOG_INFO(Log(), "Account of user {} is now '{}'", holderID, movedAside);
    bound[holderID] = movedAside;
    rebindRows(holderID, movedAside);
  }
  bound[u.record.UserID] = name;
  u.row.Username = name;
  u.randomRow.Username = name;
  if (auto st = insertRandomRow(u.randomRow); !st) {
    LOG_ERROR(Log(), "fail to insert into random db ({})", st.error());
  } else if (auto vst = insertVerifierRow(u.row); !vst) {
    LOG_ERROR(Log(), "fail to insert into verifier db ({})", vst.error());
  }
  activity::AddUserRenamed(formerName, name);
}

// Brings the local account of one updated user in line with its record.
void applyToAccount(user::UserInterface& users, update& u, bindings& bound, bool accountsRenamed) {
  const db::UserCtx& record = u.record;

  if (u.stored) {
    const std::string& oldName = u.stored->Username;
    LOG_INFO(Log(), "Check need logout for {}", oldName);
    if (!users.SameUsername(bound[record.UserID], record.Username)) renameAccount(users, u, bound);
  } else {
    bound[record.UserID] = record.Username;
  }
  // The account under the name it has now: the record's, or the old one if the rename failed;
  // the rest of the record applies either way.
  const std::string name = bound[record.UserID];
  if (u.stored) {
    const std::string& oldName = u.stored->Username;
    const bool active = record.UserStatus == kStatusActive;
    if (!active) LOG_INFO(Log(), "{} status not active", name);
    if (!active || u.passwordChanged) {
      auto st = users.Logout(name);
      if (st) {
        activity::AddUserSignedOut(oldName);
      } else if (!alreadyLoggedOut(st)) {
        LOG_ERROR(Log(), "Failed to logout user {} ({})", name, st.error());
        return;
      }
    }
  }

  // The agent adopts accounts but never creates them.
  auto found = !accountsRenamed && u.accountFound ? core::Result<bool>(*u.accountFound) : users.IsExists(name);
  if (!found || !*found) return;

  auto current = users.GetPrivilege(name);
  if (!current) {
    LOG_ERROR(Log(), "Failed to GetPrivilege for '{}' ({})", name, current.error());
    return;
  }
  if (isLoweredPrivilege(*current, record.Privilege)) {
    LOG_INFO(Log(), "{} privilege lower {} => {}", name, *current, record.Privilege);
    if (auto st = users.Logout(name); !st && !alreadyLoggedOut(st)) {
      LOG_ERROR(Log(), "Failed to logout user {} ({})", name, st.error());
      return;
    }
  }

  auto wasEnabled = users.GetEnabled(name);
  if (!wasEnabled) return;
  // A sign-out leaves the groups as they were, so the word read above is still the old one.
  const std::string& oldPrivilege = *current;

  db::UserCtx applied = record;
  applied.Username = name;
  if (auto st = users.Modify(applied); !st) {
    LOG_ERROR(Log(), "Update account (Modify) failed {}, {}", name, st.error());
    return;
  }
  const bool enabled = record.IsEnabled();
  if (enabled != *wasEnabled) {
    if (*wasEnabled) {
      activity::AddUserDisabled(name);
    } else {
      activity::AddUserEnabled(name);
    }
  }
  // Words are compared by meaning: "sudo" for an account in the users group is no change.
  if (user::PrivilegeMeaning(record.Privilege) != user::PrivilegeMeaning(oldPrivilege)) {
    activity::AddUserPrivilegeChanged(name, oldPrivilege, record.Privilege);
  }
}

// Applies the updates with the result of handling the users one after another, each on its
// own account. When a user wants a name whose account belongs to another user of the answer
// who gives that name up, that user goes first, so an answer [A: x->y, B: y->z] renames B's
// account to z and then A's to y. A cycle ([A: x->y, B: y->x]) is broken by the account
// that makes way, whose user follows it to its new name.
void applyInTurn(user::UserInterface& users, std::span<const db::UserCtx> dbUsers, std::vector<update>& updates) {
  bindings bound;
  for (const auto& u : dbUsers) bound[u.UserID] = u.Username;
  for (const auto& u : updates) {
    if (u.stored) bound[u.record.UserID] = u.stored->Username;
  }
  // Only users whose account changes name can be in another's way; usually there are none.
  std::vector<std::size_t> renaming;
  for (std::size_t i = 0; i < updates.size(); ++i) {
    const update& u = updates[i];
    if (u.written && u.stored && !users.SameUsername(u.stored->Username, u.record.Username)) renaming.push_back(i);
  }
  enum class state { kPending, kActive, kDone };
  std::vector<state> states(updates.size(), state::kPending);
  auto visit = [&](auto& self, std::size_t i) -> void {
    if (states[i] != state::kPending) return;
    states[i] = state::kActive;
    update& u = updates[i];
    if (u.written) {
      for (std::size_t j : renaming) {
        const update& other = updates[j];
        if (j == i || states[j] != state::kPending || other.record.UserID == u.record.UserID) continue;
        const std::string& held = bound[other.record.UserID];
        if (users.SameUsername(held, u.record.Username) && !users.SameUsername(held, other.record.Username)) {
          self(self, j);
        }
      }
      applyToAccount(users, u, bound, !renaming.empty());
    }
    states[i] = state::kDone;
  };
  for (std::size_t i = 0; i < updates.size(); ++i) visit(visit, i);
}

core::Status queueQuery(std::vector<protocol::GetSingleUser> entries, std::string_view idType) {
  if (entries.empty()) return core::Ok();
  protocol::GetUsers query;
  query.Users = std::move(entries);
  query.IDType = std::string(idType);
  auto st = websocket::Conversation().BufferResponse(protocol::channel::kUser, query);
  if (!st) LOG_ERROR(Log(), "Failed to buffer response '{}'", st.error());
  return st;
}

}  // namespace

bool exists(std::string_view name, std::span<const std::string> names) {
  return existsIn(*user::Default(), name, names);
}

bool isLoweredPrivilege(std::string_view current, std::string_view wanted) {
  return (current == "administrator" && (wanted == "sudo" || wanted == "general")) ||
         (current == "sudo" && wanted == "general") || (current == "local_admin" && wanted == "general");
}

core::Status insertToRandomDb(bool passwordChanged, const protocol::UserInfo& record) {
  auto row = randomRowFor(passwordChanged, record, nullptr);
  if (!row) return core::Fail(row.error());
  return insertRandomRow(*row);
}

core::Status insertToVerifierDb(const protocol::UserInfo& record) { return insertVerifierRow(user::ToUserCtx(record)); }

core::Status AgentSyncService::SyncUser(bool locally) {
  LOG_INFO(Log(), "Sync locally = {}", locally);
  syncCritical critical;
  if (!critical.Entered()) return core::Ok();
  auto users = user::Default();
  const user::AccountsSnapshot oneReading;

  auto names = users->List();
  if (!names) {
    LOG_ERROR(Log(), "Failed to List local usernames, {}", names.error());
    return core::Fail(names.error());
  }
  std::vector<std::string> local;
  local.reserve(names->size());
  for (auto& n : *names) {
    if (!isSkipped(*users, n)) local.push_back(std::move(n));
  }

  bool remote = !locally;
  {
    std::lock_guard lock(previousMu);
    if (locally) {
      for (const auto& n : local) {
        if (!existsIn(*users, n, previousLocalAccounts)) {
          LOG_INFO(Log(), "user '{}' is a new user, sync remotely", n);
          remote = true;
          break;
        }
      }
    }
    previousLocalAccounts = local;
  }

  auto dbUsers = db::VerifierDb().ListUsers();
  if (!dbUsers) {
    LOG_ERROR(Log(), "Failed to List db users, {}", dbUsers.error());
    return core::Fail(dbUsers.error());
  }
  // Users whose local account is gone leave both databases and are not asked about.
  for (const auto& u : *dbUsers) {
    if (existsIn(*users, u.Username, local)) continue;
    LOG_DEBUG(Log(), "Remove account {} from db", u.Username);
    if (auto st = removeFromDbs(u); !st) return st;
  }
  dbUsers = db::VerifierDb().ListUsers();
  if (!dbUsers) {
    LOG_ERROR(Log(), "Failed to List db users, {}", dbUsers.error());
    return core::Fail(dbUsers.error());
  }

  if (remote) {
    std::vector<protocol::GetSingleUser> byID;
    byID.reserve(dbUsers->size());
    std::vector<std::string> dbNames;
    dbNames.reserve(dbUsers->size());
    for (const auto& u : *dbUsers) {
      byID.push_back({u.UserID, u.Version});
      dbNames.push_back(u.Username);
    }
    if (auto st = queueQuery(std::move(byID), protocol::kIDTypeID); !st) return st;

    std::vector<protocol::GetSingleUser> byName;
    for (const auto& n : local) {
      if (!existsIn(*users, n, dbNames)) byName.push_back({n, 0});
    }
    return queueQuery(std::move(byName), protocol::kIDTypeUsername);
  }

  core::Status result;
  for (const auto& u : *dbUsers) {
    result = users->Modify(u);
    if (!result) LOG_ERROR(Log(), "Modify user {} failed {}", u.Username, result.error());
  }
  if (result) status::RecordSync(std::chrono::system_clock::now());
  return result;
}

void syncUsers(std::span<const db::UserCtx> dbUsers, const protocol::UserInfos& answer) {
  syncCritical critical;
  if (!critical.Entered()) return;
  auto users = user::Default();
  const user::AccountsSnapshot oneReading;

  std::vector<wakeUp> wake;
  std::vector<protocol::GetSingleUser> reask;
  if (answer.NotFound) {
    for (const auto& entry : *answer.NotFound) removeEntry(*users, dbUsers, entry, answer.IDType, wake, &reask);
    for (auto& w : wake) w.notFound = true;  // every wake-up so far is for a name not found
  }
  if (answer.Forbidden) {
    for (const auto& entry : *answer.Forbidden) removeEntry(*users, dbUsers, entry, answer.IDType, wake);
  }

  if (answer.Users) {
    auto updates = prepareUpdates(*users, *answer.Users, wake);
    writeUpdates(updates);
    applyInTurn(*users, dbUsers, updates);
  }

  status::RecordSync(std::chrono::system_clock::now());  // memory only: the snapshot takes it later
  // Waiting sign-ins learn the result only now that the whole answer is applied.
  auto& broker = login_manager::LoginManager();
  for (auto it = wake.rbegin(); it != wake.rend(); ++it) {
    if (it->notFound) {
      broker.NotFound(it->record);
    } else {
      broker.Done(it->record, it->forbidden);
    }
  }
  (void)queueQuery(std::move(reask), protocol::kIDTypeID);  // a failure is logged; the next sync asks again
}

void SetSyncLockWaitForTest(std::chrono::nanoseconds wait) { lockWait.store(wait.count()); }

void ResetSyncStateForTest() {
  std::lock_guard lock(previousMu);
  previousLocalAccounts.clear();
}

}  // namespace handler
