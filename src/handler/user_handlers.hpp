#pragma once
// Handlers of the directory's user traffic, installed while the device is approved:
//   "user"              -> User         applies each answer through syncUsers
//   "userChangedEvent"  -> UserChange   asks the directory about the one user named
//   "groupChangedEvent" -> GroupChange  runs a full remote SyncUser
// They run one at a time on the conversation's dispatcher thread.
//
//   auto sync = std::make_shared<handler::AgentSyncService>();
//   route.emplace(protocol::channel::kUser, std::make_shared<handler::User>());
//   route.emplace(protocol::channel::kUserChangedEvent, std::make_shared<handler::UserChange>());
//   route.emplace(protocol::channel::kGroupChangedEvent, std::make_shared<handler::GroupChange>(sync));
#include <memory>
#include <string_view>

#include "handler/sync_service.hpp"
#include "websocket/conversation.hpp"

namespace handler {

class User final : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override;
};

class UserChange final : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override;
};

class GroupChange final : public websocket::MessageHandlerInterface {
 public:
  explicit GroupChange(std::shared_ptr<ISyncService> syncService) : SyncService(std::move(syncService)) {}
  void Handle(std::string_view data) override;

  std::shared_ptr<ISyncService> SyncService;
};

}  // namespace handler
