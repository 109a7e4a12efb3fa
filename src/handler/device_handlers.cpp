/*
 * Turns cloud messages, decoded from JSON, into local effects: the stored device status, readiness
 * flags, a user sync, an update or the end of the session. A message that does not parse is logged
 * and otherwise ignored. Handlers return nothing, so failures end in the log, and the readiness
 * flags are raised only after the work they announce has succeeded.
 */
#include "handler/device_handlers.hpp"

#include "activity/journal.hpp"
#include "auto_update/auto_update.hpp"
#include "core/json.hpp"
#include "crypto/keys.hpp"
#include "handler/log.hpp"
#include "protocol/records.hpp"
#include "quit_manager/quit_manager.hpp"
#include "utils/device_status.hpp"
#include "utils/flag_watcher.hpp"
#include "utils/service_stop.hpp"
#include "utils/version.hpp"

namespace handler {

void Dummy::Handle(std::string_view) { LOG_DEBUG(Log(), "Handle Dummy"); }

void Command::Handle(std::string_view data) {
  auto msg = core::json::Decode<protocol::CommandMessage>(data);
  if (!msg) LOG_ERROR(Log(), "Fail to parse command: {}", msg.error());
  // A command has no effect on this agent.
}

void DeviceMetaKey::Handle(std::string_view data) {
  auto msg = core::json::Decode<protocol::DeviceMetaKeyMessage>(data);
  if (!msg) {
    LOG_ERROR(Log(), "Fail to parse device meta key: {}", msg.error());
    return;
  }
  auto st = crypto::DecryptMasterKey(msg->Key);
  // Wiped before the result is looked at, so the key text is cleared on the failure path too.
  std::fill(msg->Key.begin(), msg->Key.end(), '\0');
  if (!st) {
    LOG_ERROR(Log(), "DecryptMasterKey failed: {}", st.error());
    return;
  }
  utils::Flags().Set({utils::MasterKeyReady});
  LOG_INFO(Log(), "master key ready");
}

void DeviceStatus::Handle(std::string_view data) {
  auto msg = core::json::Decode<protocol::DeviceStatusMessage>(data);
  if (!msg) {
    LOG_ERROR(Log(), "Fail to parse device status: {}", msg.error());
    return;
  }
  // Read before the new status is stored, so that the approval enters the journal only on a change
  // to approved, not on each repeated 'updated'.
  const std::string stored = utils::GetDeviceStatus();
  // 'updated' and 'non-updated' both become approved and 'console-removed' becomes removed; other
  // values are stored as they came.
  std::string status = msg->Status;
  if (status == "updated" || status == "non-updated") {
    status = utils::kStatusApproved;
    if (stored != utils::kStatusApproved) activity::AddAgentApproved();
    if (auto st = quit_manager::Track(); !st) LOG_ERROR(Log(), "quit_manager.Track failed {}", st.error());
  } else if (status == "console-removed") {
    status = utils::kStatusRemoved;
    quit_manager::DoQuit();
  }
  if (auto st = utils::SetDeviceStatus(status); !st) {
    LOG_ERROR(Log(), "Fail to SetDeviceStatus: {}", st.error());
    return;
  }
  utils::Flags().Set({utils::DeviceStatusReady});
}

void DeviceUpgrade::Handle(std::string_view data) {
  auto msg = core::json::Decode<protocol::DeviceUpgrade>(data);
  if (!msg) {
    LOG_ERROR(Log(), "Fail to parse device upgrade: {}", msg.error());
    return;
  }
  // Works on a copy: the stop tokens are taken for this one offer, and pushing them into limits_
  // would pile them up from one offer to the next.
  auto limits = limits_;
  limits.stops.push_back(utils::ServiceStopToken());
  limits.stops.push_back(websocket::Conversation().StopToken());
  if (auto st = auto_update::Update(*msg, utils::kAgentVersion, limits); !st) {
    LOG_ERROR(Log(), "Failed to update, {}", st.error());
  }
}

void Error::Handle(std::string_view data) {
  auto msg = core::json::Decode<protocol::ErrorMessage>(data);
  if (!msg) {
    LOG_ERROR(Log(), "Fail to parse error: {}", msg.error());
    return;
  }
  std::string_view status;
  if (msg->Code == protocol::kErrorCodeDeviceRemoved) {
    status = utils::kStatusRemoved;
  } else if (msg->Code == protocol::kErrorCodeDeviceUUIDDuplicated) {
    status = utils::kStatusUuidDuplicated;
  } else {
    return;
  }
  // A status that could not be stored is only logged; the session is closed and the quit requested
  // all the same.
  if (auto st = utils::SetDeviceStatus(status); !st) LOG_ERROR(Log(), "set device status failed: {}", st.error());
  (void)websocket::Conversation().Close();
  quit_manager::DoQuit();
}

void NotifyDevice::Handle(std::string_view data) {
  auto msg = core::json::Decode<protocol::NotifyDeviceMessage>(data);
  if (!msg) {
    LOG_ERROR(Log(), "Fail to parse notify device: {}", msg.error());
    return;
  }
  if (msg->Action == "fullsync") {
    // With false, SyncUser queues queries to the cloud rather than applying the stored rows; the
    // answers are applied later.
    if (auto st = SyncService->SyncUser(false); !st) LOG_ERROR(Log(), "Fail to do Sync3, {}", st.error());
  } else if (msg->Action == "approve" || msg->Action == "remove") {
    (void)websocket::Conversation().Close();
  }
}

}  // namespace handler
