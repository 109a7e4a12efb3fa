#include "login_manager/login_manager.hpp"

#include <utility>
#include <vector>

#include "login_manager/log.hpp"
#include "protocol/message.hpp"
#include "protocol/records.hpp"
#include "user/names.hpp"
#include "utils/flag_watcher.hpp"
#include "utils/service_stop.hpp"
#include "websocket/conversation.hpp"

namespace login_manager {

void loginRequest::SignalDone() {
  {
    std::lock_guard lock(m_);
    done_ = true;
  }
  cv_.notify_all();
}

// The result is the predicate's last value, so an answer that coincides with the stop or the
// timeout still counts, and a spurious wake-up does not.
bool loginRequest::WaitDone(std::chrono::nanoseconds timeout, std::stop_token stop) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, stop, timeout, [&] { return done_; });
}

std::shared_ptr<loginRequest> loginManager::newRequest(std::string_view username) {
  auto req = std::make_shared<loginRequest>();
  req->Username = std::string(username);
  std::lock_guard lock(lock_);
  LOG_DEBUG(Log(), "loginManager newRequest {}", username);
  // Keyed by pointer, so two sign-ins under one name wait side by side and one answer wakes both.
  requests_.emplace(req, true);
  return req;
}

void loginManager::removeRequest(const std::shared_ptr<loginRequest>& req) {
  std::lock_guard lock(lock_);
  requests_.erase(req);
}

core::Result<db::UserCtx> loginManager::waitRequest(const std::shared_ptr<loginRequest>& req,
                                                    std::chrono::nanoseconds timeout) {
  // A stop ends the wait: the service must not wait out the directory's time limit.
  const auto stop = utils::ServiceStopToken();
  const bool answered = req->WaitDone(timeout, stop);
  removeRequest(req);
  if (!answered && stop.stop_requested()) {
    LOG_DEBUG(Log(), "loginManager wait {} ended by the service stop", req->Username);
    return core::Fail(core::kServiceAborted);
  }
  if (!answered) {
    LOG_DEBUG(Log(), "loginManager wait {} timeout", req->Username);
    return core::Fail(core::kLoginRequestTimeout);
  }
  LOG_DEBUG(Log(), "loginManager wait {} done", req->Username);
  if (req->Forbidden) return core::Fail(req->NotFound ? kUserNotFound : core::kUserForbidden);
  return req->Ctx;
}

core::Result<db::UserCtx> loginManager::Request(std::string_view username, std::chrono::nanoseconds timeout) {
  if (!utils::Flags().Get(utils::Connected)) return core::Fail(core::kLoginRequestTimeout);

  auto req = newRequest(username);
  protocol::GetUsers query;
  query.Users = std::vector<protocol::GetSingleUser>{{std::string(username), 0}};
  query.IDType = std::string(protocol::kIDTypeUsername);
  if (auto st = websocket::Conversation().BufferResponse(protocol::channel::kUser, query); !st) {
    // Without this the entry would linger until an answer for that name happened to arrive.
    removeRequest(req);
    // Whatever kept the query from going out (a full queue, a session that has just ended), the
    // directory could not be asked: the caller treats that like a silent directory.
    if (!core::Is(st.error(), core::kWebsocketTimeout)) LOG_ERROR(Log(), "failed to buffer response {}", st.error());
    return core::Fail(core::kLoginRequestTimeout);
  }

  auto result = waitRequest(req, timeout);
  // No answer in time: drop the connection so the session supervisor dials again.
  if (!result && core::Is(result.error(), core::kLoginRequestTimeout)) {
    if (auto st = websocket::Conversation().Close(); !st) {
      LOG_ERROR(Log(), "failed to close the cloud connection ({})", st.error());
    }
  }
  return result;
}

void loginManager::Done(const db::UserCtx& record, bool forbidden) { deliver(record, forbidden, false); }
void loginManager::NotFound(const db::UserCtx& record) { deliver(record, true, true); }

void loginManager::deliver(const db::UserCtx& record, bool forbidden, bool notFound) {
  std::lock_guard lock(lock_);
  for (auto it = requests_.begin(); it != requests_.end();) {
    const auto& req = it->first;
    if (!user::SameUsername(req->Username, record.Username)) {
      ++it;
      continue;
    }
    req->Ctx = record;
    req->Forbidden = forbidden;
    req->NotFound = notFound;
    req->SignalDone();
    it = requests_.erase(it);
  }
}

std::size_t loginManager::Pending() const {
  std::lock_guard lock(lock_);
  return requests_.size();
}

namespace {

std::mutex instanceMutex;

// Callers hold instanceMutex while they use the returned reference, since the pointer behind it
// can be swapped.
std::shared_ptr<ILoginManager>& instance() {
  static std::shared_ptr<ILoginManager> current = std::make_shared<loginManager>();
  return current;
}

}  // namespace

// The lock covers the lookup alone, so a replacement must outlive the calls made through it.
ILoginManager& LoginManager() {
  std::lock_guard lock(instanceMutex);
  return *instance();
}

ScopedLoginManager::ScopedLoginManager(std::shared_ptr<ILoginManager> replacement) {
  std::lock_guard lock(instanceMutex);
  previous_ = std::exchange(instance(), std::move(replacement));
}

// Nested replacements must end in reverse order, or an outdated broker is put back.
ScopedLoginManager::~ScopedLoginManager() {
  std::lock_guard lock(instanceMutex);
  instance() = std::move(previous_);
}

}  // namespace login_manager
