/*
 * Gathers the facts for the status snapshot as a set of callbacks and runs the writer that uses
 * them on the calling thread. Each callback reads its source when it is invoked, so a snapshot
 * reflects that moment and not the time the set was built. The one fact stored here is the sign-in
 * pipe's state: RecordSignInPipe replaces it under a mutex and then pokes the writer, and a
 * callback copies it out under the same mutex.
 */
#include "service/status_snapshot.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "activity/journal.hpp"
#include "db/databases.hpp"
#include "ipc/offline_policy.hpp"
#include "service/log.hpp"
#include "service/state.hpp"
#include "utils/config.hpp"
#include "utils/data_folder.hpp"
#include "utils/device_status.hpp"
#include "utils/flag_watcher.hpp"

namespace service {
namespace {

std::string config(std::string_view key) { return utils::GetConfig(key).value_or(std::string()); }

std::mutex signInPipeMu;
std::string signInPipe;

std::vector<status::CachedUser> cachedUsers() {
  // Names and last sign-ins from the random-key database; the directory status from the
  // verifier database once it is open. Nothing secret leaves either.
  std::vector<status::CachedUser> out;
  // A list that cannot be read gives an empty result, the same as having no users.
  auto rows = db::RandomDb().ListUsers();
  if (!rows) return out;
  std::map<std::string, std::string> statuses;
  // Until the flag is set the verifier database is not touched, and every user goes out with an
  // empty directory status.
  if (utils::Flags().Get(utils::VerifierDbReady)) {
    if (auto users = db::VerifierDb().ListUsers(); users) {
      for (auto& u : *users) statuses[u.UserID] = u.UserStatus;
    }
  }
  auto policy = ipc::Policy();
  for (const auto& r : *rows) {
    auto it = statuses.find(r.UserID);
    // The stored last login, or the last sign-in the directory confirmed when that is later
    // (the offline policy holds it in memory, exact to the second).
    const std::int64_t online = policy ? policy->State(r.UserID).LastOnline : 0;
    // A stored login of 100 and a confirmed sign-in of 250 give 250; without a policy the second
    // value is 0.
    out.push_back({r.Username, it == statuses.end() ? std::string() : it->second, std::max(r.LastLogin, online)});
  }
  return out;
}

}  // namespace

status::Sources AgentStatusSources() {
  status::Sources s;
  s.state = CurrentState;
  s.deviceStatus = [] { return utils::GetDeviceStatus(); };
  s.tenant = [] { return config("tenant"); };
  s.host = [] { return config("domain"); };
  s.sessionUp = [] { return utils::Flags().Get(utils::Connected); };
  s.masterKeyHeld = [] { return utils::Flags().Get(utils::MasterKeyReady); };
  s.verifierDbReady = [] { return utils::Flags().Get(utils::VerifierDbReady); };
  // An empty optional keeps a failed count apart from an empty journal. With 3 records stored and
  // 2 still held in memory the answer is 5.
  s.journalWaiting = []() -> std::optional<std::int64_t> {
    auto stored = db::ActivityDb().CountActivityCache();
    if (!stored) return std::nullopt;
    return *stored + static_cast<std::int64_t>(activity::HeldRecordCount());
  };
  s.users = cachedUsers;
  s.offlinePolicy = [] {
    const auto l = ipc::CurrentOfflineLimits();
    return status::OfflineSettings{l.expirationDays, l.failedAttempts, l.delayMinutes};
  };
  s.signInPipe = [] {
    std::lock_guard lock(signInPipeMu);
    return signInPipe;
  };
  s.writeFailed = [](const core::Error& e) { LOG_ERROR(Log(), "Unable to write the status snapshot ({})", e); };
  return s;
}

void RecordSignInPipe(std::string state) {
  {
    // The lock ends with this block, before the poke, so a writer that wakes at once does not wait
    // for this thread to release it.
    std::lock_guard lock(signInPipeMu);
    signInPipe = std::move(state);
  }
  status::Poke();
}

std::chrono::seconds StatusRefreshPeriod() {
  const long long v = utils::GetIntConfig("status_refresh_period", kStatusRefresh.count());
  return v < 1 ? kStatusRefresh : std::chrono::seconds(v);
}

void RunStatusWriter(std::stop_token stop) {
  // Without a path for the file the function returns immediately and no snapshot is written.
  auto file = utils::GetDataFolder(status::kSnapshotFile);
  if (!file) return;
  status::Writer writer(*file, AgentStatusSources(), [] { return std::chrono::system_clock::now(); }, StatusRefreshPeriod());
  writer.Run(stop);
}

}  // namespace service
