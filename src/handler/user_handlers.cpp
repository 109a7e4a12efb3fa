/*
 * Turns messages from the directory into database work and further queries. A user answer is
 * decoded and goes with the current verifier rows to syncUsers. A change event for one user
 * applies nothing itself: it queues a query on the "user" channel, and the change takes effect
 * when that query's answer comes in. Failures are logged and end the handling of that message.
 */
#include "handler/user_handlers.hpp"

#include "core/json.hpp"
#include "db/verifier_db.hpp"
#include "handler/log.hpp"
#include "protocol/message.hpp"
#include "protocol/records.hpp"
#include "user/user.hpp"

namespace handler {

void User::Handle(std::string_view data) {
  auto answer = core::json::Decode<protocol::UserInfos>(data);
  if (!answer) {
    LOG_ERROR(Log(), "fail to parse user ({})", answer.error());
    return;
  }
  // Read before syncUsers takes the account lock: the list the answer is matched against is
  // the database as it was when the answer was dispatched.
  auto dbUsers = db::VerifierDb().ListUsers();
  if (!dbUsers) {
    LOG_ERROR(Log(), "fail to ListUsers ({})", dbUsers.error());
    return;
  }
  syncUsers(*dbUsers, *answer);
}

void UserChange::Handle(std::string_view data) {
  auto event = core::json::Decode<protocol::UserChangeMessage>(data);
  if (!event) {
    LOG_ERROR(Log(), "Fail to parse user change: {}", event.error());
    return;
  }

  protocol::GetUsers query;
  auto stored = db::VerifierDb().GetByUserID(event->UserID);
  // A stored user with version 7 is asked for by identifier with 7. One without a row is asked for
  // by name with version 0, and only if a local account other than guest has that name.
  if (stored) {
    // The stored version, whatever the event says, so the directory sends what changed since.
    query.Users = std::vector<protocol::GetSingleUser>{{stored->UserID, stored->Version}};
    query.IDType = std::string(protocol::kIDTypeID);
  } else if (core::Is(stored.error(), core::kUserNotFound)) {
    auto users = user::Default();
    if (users->SameUsername(event->Username, kGuestAccount)) return;
    auto found = users->IsExists(event->Username);
    if (!found) {
      LOG_ERROR(Log(), "user IsExists failed {}", found.error());
      return;
    }
    if (!*found) return;
    query.Users = std::vector<protocol::GetSingleUser>{{event->Username, 0}};
    query.IDType = std::string(protocol::kIDTypeUsername);
  } else {
    // Other database errors must not pass for an unknown user, which would ask for version 0.
    LOG_ERROR(Log(), "GetByUserID failed {}", stored.error());
    return;
  }

  if (auto st = websocket::Conversation().BufferResponse(protocol::channel::kUser, query); !st) {
    LOG_ERROR(Log(), "Failed to buffer response '{}'", st.error());
  }
}

void GroupChange::Handle(std::string_view data) {
  if (auto event = core::json::Decode<protocol::GroupChangeMessage>(data); !event) {
    LOG_ERROR(Log(), "Fail to parse group change: {}", event.error());
    return;
  }
  // Without a service the event is checked and then dropped.
  if (!SyncService) return;
  if (auto st = SyncService->SyncUser(false); !st) LOG_ERROR(Log(), "Fail to do Sync, {}", st.error());
}

}  // namespace handler
