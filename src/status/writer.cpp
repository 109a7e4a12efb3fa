/*
 * Gathers the agent's state into a Snapshot and rewrites the status file in a loop until stopped.
 * Each turn of Run calls WriteNow, which calls Collect, then sleeps until a poke, a stop or the
 * end of the refresh period. Run also registers its writer in a process-wide pointer, through
 * which the free Poke finds it.
 */
#include "status/writer.hpp"

#include <atomic>
#include <utility>

#include "platform/process_identity.hpp"
#include "utils/version.hpp"

namespace status {
namespace {

std::int64_t seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Guards current. The free Poke takes this lock and then mu_, so never take it while holding mu_.
std::mutex currentMu;
Writer* current = nullptr;
std::atomic<std::int64_t> lastSync{0};

// A source left unbound yields the default.
template <typename T>
T ask(const std::function<T()>& f, T def) {
  return f ? f() : def;
}

}  // namespace

// startedAt_ calls now_, so now_ must stay declared before it.
Writer::Writer(std::filesystem::path file, Sources sources, Clock now, std::chrono::seconds refresh)
    : file_(std::move(file)), src_(std::move(sources)), now_(std::move(now)), refresh_(refresh),
      startedAt_(seconds(now_())) {}

Snapshot Writer::Collect() {
  Snapshot s;
  const std::int64_t now = seconds(now_());
  s.pid = platform::CurrentProcessId();
  s.process_start = platform::ProcessStartStamp(s.pid).value_or(0);
  s.started_at = startedAt_;
  s.written_at = now;
  s.refresh_seconds = refresh_.count();
  s.agent_version = std::string(utils::kAgentVersion);
  s.state = ask<std::string>(src_.state, "");
  s.device_status = ask<std::string>(src_.deviceStatus, "");
  s.tenant = ask<std::string>(src_.tenant, "");
  s.host = ask<std::string>(src_.host, "");
  s.cloud_session_up = ask<bool>(src_.sessionUp, false);
  {
    // The time of the last change the writer saw; a poke at each change keeps it close.
    std::lock_guard lock(mu_);
    // A first look that finds the session down leaves the time at 0. Down at start, up at 100,
    // still up at 160 reports 100.
    if (sessionUp_ != s.cloud_session_up) {
      if (sessionUp_.has_value() || s.cloud_session_up) sessionSince_ = now;
      sessionUp_ = s.cloud_session_up;
    }
    s.cloud_session_since = sessionSince_;
  }
  s.master_key_held = ask<bool>(src_.masterKeyHeld, false);
  s.verifier_db_ready = ask<bool>(src_.verifierDbReady, false);
  s.last_sync = LastSync();
  s.journal_waiting = ask<std::optional<std::int64_t>>(src_.journalWaiting, std::nullopt).value_or(-1);
  s.users = ask<std::vector<CachedUser>>(src_.users, {});
  s.offline_policy = ask<OfflineSettings>(src_.offlinePolicy, {});
  s.sign_in_pipe = ask<std::string>(src_.signInPipe, "");
  return s;
}

core::Status Writer::WriteNow() {
  auto st = WriteSnapshot(file_, Collect());
  std::lock_guard lock(mu_);
  // Only the first failure of a run is reported. The callback runs under mu_, so it must not poke
  // this writer.
  if (!st && !failing_ && src_.writeFailed) src_.writeFailed(st.error());
  failing_ = !st;
  return st;
}

void Writer::Run(std::stop_token stop) {
  {
    std::lock_guard lock(currentMu);
    current = this;
  }
  while (!stop.stop_requested()) {
    (void)WriteNow();
    std::unique_lock lock(mu_);
    // A poke that came during the write has already set poked_, so the wait ends at once.
    cv_.wait_for(lock, stop, refresh_, [this] { return poked_; });
    poked_ = false;
  }
  std::lock_guard lock(currentMu);
  // Another writer may have registered since; its entry is left alone.
  if (current == this) current = nullptr;
}

void Writer::Poke() {
  {
    std::lock_guard lock(mu_);
    poked_ = true;
  }
  cv_.notify_all();
}

void Poke() {
  // Holding the lock during the call keeps Run from returning while its writer is in use.
  std::lock_guard lock(currentMu);
  if (current != nullptr) current->Poke();
}

void RecordSync(std::chrono::system_clock::time_point when) { lastSync.store(seconds(when)); }

std::int64_t LastSync() { return lastSync.load(); }

}  // namespace status
