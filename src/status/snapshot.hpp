#pragma once
// The agent's status snapshot: a small file in the data folder, owner-only, holding what an
// administrator's status tool shows and nothing secret (no verifiers, salts or keys). The agent
// writes it; the tool reads it. Times are seconds since 1970 (UTC), 0 for never.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace status {

// The snapshot's file name in the data folder.
inline constexpr std::string_view kSnapshotFile = "agent_status.json";

struct CachedUser {
  std::string name;
  std::string status;  // the directory's word ("Active", "Disabled", ...); empty while the verifier database is closed
  std::int64_t last_sign_in = 0;
  bool operator==(const CachedUser&) const = default;
  ORBIX_JSON_FIELDS(JSON_FIELD(CachedUser, name, "name"), JSON_FIELD(CachedUser, status, "status"),
                    JSON_FIELD(CachedUser, last_sign_in, "last_sign_in"))
};

// The three settings that limit sign-ins from the local records, as in force now.
struct OfflineSettings {
  std::int64_t offline_credentials_expiration = 0;  // days, 0: no limit
  std::int64_t offline_failed_login_attempts = 0;   // 0: no limit
  std::int64_t offline_failed_login_delay = 5;      // minutes
  bool operator==(const OfflineSettings&) const = default;
  ORBIX_JSON_FIELDS(JSON_FIELD(OfflineSettings, offline_credentials_expiration, "offline_credentials_expiration"),
                    JSON_FIELD(OfflineSettings, offline_failed_login_attempts, "offline_failed_login_attempts"),
                    JSON_FIELD(OfflineSettings, offline_failed_login_delay, "offline_failed_login_delay"))
};

struct Snapshot {
  std::int64_t pid = 0;
  std::uint64_t process_start = 0;  // platform::ProcessStartStamp of pid when the agent began
  std::int64_t started_at = 0;
  std::int64_t written_at = 0;
  std::int64_t refresh_seconds = 0;  // the writer rewrites the file at least this often
  std::string agent_version;
  std::string state;  // the agent's own state line, as `systemctl status` shows it
  std::string device_status;
  std::string tenant;
  std::string host;
  bool cloud_session_up = false;
  std::int64_t cloud_session_since = 0;  // when the session came up, or went down
  bool master_key_held = false;
  bool verifier_db_ready = false;
  std::int64_t last_sync = 0;
  std::int64_t journal_waiting = -1;  // -1: the activity database is not open
  std::vector<CachedUser> users;
  OfflineSettings offline_policy;
  // "serving", or "not serving (why)" while the pipe's name cannot be taken; empty until the
  // pipe thread has said.
  std::string sign_in_pipe;
  bool operator==(const Snapshot&) const = default;
  ORBIX_JSON_FIELDS(JSON_FIELD(Snapshot, pid, "pid"), JSON_FIELD(Snapshot, process_start, "process_start"),
                    JSON_FIELD(Snapshot, started_at, "started_at"), JSON_FIELD(Snapshot, written_at, "written_at"),
                    JSON_FIELD(Snapshot, refresh_seconds, "refresh_seconds"),
                    JSON_FIELD(Snapshot, agent_version, "agent_version"), JSON_FIELD(Snapshot, state, "state"),
                    JSON_FIELD(Snapshot, device_status, "device_status"), JSON_FIELD(Snapshot, tenant, "tenant"),
                    JSON_FIELD(Snapshot, host, "host"), JSON_FIELD(Snapshot, cloud_session_up, "cloud_session_up"),
                    JSON_FIELD(Snapshot, cloud_session_since, "cloud_session_since"),
                    JSON_FIELD(Snapshot, master_key_held, "master_key_held"),
                    JSON_FIELD(Snapshot, verifier_db_ready, "verifier_db_ready"),
                    JSON_FIELD(Snapshot, last_sync, "last_sync"),
                    JSON_FIELD(Snapshot, journal_waiting, "journal_waiting"), JSON_FIELD(Snapshot, users, "users"),
                    JSON_FIELD(Snapshot, offline_policy, "offline_policy"),
                    JSON_FIELD(Snapshot, sign_in_pipe, "sign_in_pipe"))
};

// Replaces the file in one step (temporary file and rename), mode 0600.
core::Status WriteSnapshot(const std::filesystem::path& file, const Snapshot& s);
core::Result<Snapshot> ReadSnapshot(const std::filesystem::path& file);

}  // namespace status
