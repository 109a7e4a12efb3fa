#include "ipc/offline_policy.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "ipc/log.hpp"
#include "ipc/records.hpp"
#include "utils/data_folder.hpp"
#include "utils/files.hpp"

namespace ipc {

namespace {

// Read from the file at every call, not from the configuration cache, so that a change takes
// effect at the next sign-in.
long long setting(std::string_view key, long long def) {
  auto path = utils::GetDataFolder(key);
  if (!path) return def;
  auto text = utils::ReadFileToBytes(*path);
  if (!text || text->empty()) return def;
  long long v = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, v);
  // The whole text must be one non-negative number: "30" gives 30, but "30 days", "-1" or an
  // overflowing value gives def.
  if (ec != std::errc() || ptr != end || v < 0) return def;
  return v;
}

// Far beyond any sensible setting; keeps the arithmetic in seconds from overflowing.
constexpr long long kMaxDays = 100LL * 365;
constexpr long long kMaxMinutes = kMaxDays * 24 * 60;

constexpr std::int64_t kOnlineWriteSpacing = 3600;

std::int64_t seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::mutex& globalLock() {
  static std::mutex m;
  return m;
}
std::shared_ptr<OfflinePolicy>& global() {
  static std::shared_ptr<OfflinePolicy> p;
  return p;
}

}  // namespace

OfflinePolicy::OfflinePolicy(Clock now) : now_(std::move(now)) {}

db::OfflineLoginState* OfflinePolicy::load(std::string_view userID) {
  auto it = users_.find(userID);
  if (it != users_.end()) return &it->second;
  auto stored = db::RandomDb().GetOfflineLogin(userID);
  if (!stored) {
    // Not kept: an unlocked default in memory would let sign-ins through, and the next wrong
    // one be written over a lock stored before a restart. The read is tried again next time.
    LOG_WARN(Log(), "offline sign-in state of {} not read ({}); its sign-ins from the local records are refused until it can be",
             userID, stored.error());
    return nullptr;
  }
  stored_[stored->UserID] = stored->LastOnline;
  return &users_.emplace(std::string(userID), *stored).first->second;
}

void OfflinePolicy::store(const db::OfflineLoginState& s) {
  stored_[s.UserID] = s.LastOnline;
  // The memory copy still holds the state when the database cannot take it.
  if (auto st = db::RandomDb().PutOfflineLogin(s); !st)
    LOG_WARN(Log(), "offline sign-in state of {} not stored ({})", s.UserID, st.error());
}

void OfflinePolicy::expire(db::OfflineLoginState& s, std::int64_t now) {
  if (s.LockedUntil != 0 && now >= s.LockedUntil) {
    s.Failed = 0;
    s.LockedUntil = 0;
    store(s);
  }
}

std::optional<OfflineRefusal> OfflinePolicy::CheckOffline(std::string_view userID) {
  const long long days = std::min(setting("offline_credentials_expiration", 0), kMaxDays);
  const long long attempts = setting("offline_failed_login_attempts", 0);
  const OfflineRefusal locked{kCodeOfflineLocked, std::string(kReasonOfflineLocked)};
  std::lock_guard l(lock_);
  auto* s = load(userID);
  if (s == nullptr) return locked;
  const std::int64_t now = seconds(now_());
  expire(*s, now);
  if (attempts > 0 && s->LockedUntil != 0) return locked;
  if (days > 0 && now - s->LastOnline > days * 24 * 3600) {
    return OfflineRefusal{kCodeRequestTimeout, std::string(kReasonOfflineExpired)};
  }
  return std::nullopt;
}

ProofVerdict OfflinePolicy::JudgeOffline(std::string_view userID, const std::function<bool()>& compare) {
  const long long attempts = setting("offline_failed_login_attempts", 0);
  const long long minutes = std::min(setting("offline_failed_login_delay", 5), kMaxMinutes);
  std::lock_guard l(lock_);
  auto* s = load(userID);
  if (s == nullptr) return ProofVerdict::kRefused;
  const std::int64_t now = seconds(now_());
  expire(*s, now);
  if (attempts > 0 && s->LockedUntil != 0) return ProofVerdict::kRefused;
  if (compare()) {
    if (s->Failed != 0 || s->LockedUntil != 0) {
      s->Failed = 0;
      s->LockedUntil = 0;
      store(*s);
    }
    return ProofVerdict::kRight;
  }
  ++s->Failed;
  if (attempts > 0 && s->Failed >= attempts) s->LockedUntil = now + minutes * 60;
  store(*s);
  return ProofVerdict::kWrong;
}

void OfflinePolicy::SucceededOnline(std::string_view userID) {
  std::lock_guard l(lock_);
  auto* s = load(userID);
  // The directory's word ends whatever was stored, so an unreadable state is replaced.
  if (s == nullptr) s = &users_.emplace(std::string(userID), db::OfflineLoginState{std::string(userID)}).first->second;
  const std::int64_t now = seconds(now_());
  // A right password usually changes nothing worth a write: the limit counts in days, so the
  // stored online time may lag by up to an hour.
  const bool clean = s->Failed == 0 && s->LockedUntil == 0;
  const bool fresh = now - stored_[s->UserID] < kOnlineWriteSpacing;
  s->LastOnline = now;
  if (clean && fresh) return;
  s->Failed = 0;
  s->LockedUntil = 0;
  store(*s);
}

OfflineLimits CurrentOfflineLimits() {
  return {std::min(setting("offline_credentials_expiration", 0), kMaxDays), setting("offline_failed_login_attempts", 0),
          std::min(setting("offline_failed_login_delay", 5), kMaxMinutes)};
}

db::OfflineLoginState OfflinePolicy::State(std::string_view userID) {
  std::lock_guard l(lock_);
  const auto* s = load(userID);
  return s ? *s : db::OfflineLoginState{std::string(userID)};
}

// Created on first use. The returned pointer keeps the policy alive for its caller even if it is
// swapped out meanwhile.
std::shared_ptr<OfflinePolicy> Policy() {
  std::lock_guard l(globalLock());
  auto& p = global();
  if (!p) p = std::make_shared<OfflinePolicy>([] { return std::chrono::system_clock::now(); });
  return p;
}

ScopedOfflinePolicy::ScopedOfflinePolicy(std::shared_ptr<OfflinePolicy> replacement) {
  std::lock_guard l(globalLock());
  previous_ = std::exchange(global(), std::move(replacement));
}

// Puts back what the constructor found, so nested scopes must end in reverse order.
ScopedOfflinePolicy::~ScopedOfflinePolicy() {
  std::lock_guard l(globalLock());
  global() = std::move(previous_);
}

}  // namespace ipc
