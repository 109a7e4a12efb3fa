#pragma once
// The login request broker: a sign-in asks the cloud directory for a user's current record by
// name and waits; the directory synchronisation delivers the answer through Done.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "db/user_ctx.hpp"

namespace login_manager {

// The broker's refusal of a name the directory does not know: core::kUserForbidden to every
// caller that asks with core::Is, and its own message for the operator.
inline const core::Error kUserNotFound{"user not found by the directory", core::kUserForbidden};

class ILoginManager {
 public:
  virtual ~ILoginManager() = default;
  // Answers every pending request whose name equals record.Username without regard to case.
  virtual void Done(const db::UserCtx& record, bool forbidden) = 0;
  // Done, forbidden, for a name the directory answered it does not know.
  virtual void NotFound(const db::UserCtx& record) { Done(record, true); }
  // Queries the directory for username and waits at most timeout for the answer. Errors:
  // core::kLoginRequestTimeout (not connected, the query could not be queued for any reason, or
  // no answer in time, which also closes the cloud connection), core::kUserForbidden (or
  // kUserNotFound, which holds it).
  virtual core::Result<db::UserCtx> Request(std::string_view username, std::chrono::nanoseconds timeout) = 0;
};

// One waiting caller. Ctx and Forbidden are written by the delivery before it signals, and
// read by the waiter after it saw the signal.
struct loginRequest {
  std::string Username;
  db::UserCtx Ctx;
  bool Forbidden = false;
  bool NotFound = false;  // forbidden because the directory does not know the name

  // Signals the waiter; never blocks, even when nobody waits any more.
  void SignalDone();
  // True when signalled within timeout (also when signalled before the wait began); false at
  // once when stop is requested.
  bool WaitDone(std::chrono::nanoseconds timeout, std::stop_token stop = {});

 private:
  std::mutex m_;
  std::condition_variable_any cv_;
  bool done_ = false;
};

class loginManager final : public ILoginManager {
 public:
  void Done(const db::UserCtx& record, bool forbidden) override;
  void NotFound(const db::UserCtx& record) override;
  core::Result<db::UserCtx> Request(std::string_view username, std::chrono::nanoseconds timeout) override;

  // Requests waiting for an answer (tests).
  std::size_t Pending() const;

 private:
  std::shared_ptr<loginRequest> newRequest(std::string_view username);
  core::Result<db::UserCtx> waitRequest(const std::shared_ptr<loginRequest>& req, std::chrono::nanoseconds timeout);
  void removeRequest(const std::shared_ptr<loginRequest>& req);
  void deliver(const db::UserCtx& record, bool forbidden, bool notFound);

  mutable std::mutex lock_;
  std::map<std::shared_ptr<loginRequest>, bool> requests_;
};

// The process-wide broker (or the one a test installed), created on first use.
ILoginManager& LoginManager();

// Installs a replacement for LoginManager() until destroyed (tests).
class ScopedLoginManager {
 public:
  explicit ScopedLoginManager(std::shared_ptr<ILoginManager> replacement);
  ~ScopedLoginManager();
  ScopedLoginManager(const ScopedLoginManager&) = delete;
  ScopedLoginManager& operator=(const ScopedLoginManager&) = delete;

 private:
  std::shared_ptr<ILoginManager> previous_;
};

}  // namespace login_manager
