#pragma once
// Handlers of the cloud messages that concern the device as a whole: master key delivery,
// device status, notifications, error reports, upgrade offers and commands, plus Dummy,
// which keeps a channel quiet while it is not served.
#include <memory>
#include <string_view>
#include <utility>

#include "auto_update/auto_update.hpp"
#include "handler/sync_service.hpp"
#include "websocket/conversation.hpp"

namespace handler {

class Dummy final : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override;
};

class Command final : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override;
};

class DeviceMetaKey final : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override;
};

class DeviceStatus final : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override;
};

// Downloads and installs an offered build on the message thread; the download is abandoned
// when it stalls, at service stop, or when the session that received the offer ends.
class DeviceUpgrade final : public websocket::MessageHandlerInterface {
 public:
  DeviceUpgrade() = default;
  explicit DeviceUpgrade(auto_update::DownloadLimits limits) : limits_(std::move(limits)) {}
  void Handle(std::string_view data) override;

 private:
  auto_update::DownloadLimits limits_;
};

class Error final : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override;
};

class NotifyDevice final : public websocket::MessageHandlerInterface {
 public:
  explicit NotifyDevice(std::shared_ptr<ISyncService> syncService) : SyncService(std::move(syncService)) {}
  void Handle(std::string_view data) override;
  std::shared_ptr<ISyncService> SyncService;
};

}  // namespace handler
