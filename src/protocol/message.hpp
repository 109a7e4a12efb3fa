#pragma once
// The cloud envelope: every WebSocket frame holds one Message, a channel name and the payload.
// The channel alone decides what the payload is; the payload stays raw JSON text until the
// channel's handler decodes it.
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace protocol {

// Channel names (case-sensitive). Several are used in both directions with different records.
namespace channel {
// Both directions: request from the agent, answer from the cloud.
inline constexpr std::string_view kDeviceMetaKey = "deviceMetaKey";
inline constexpr std::string_view kDeviceStatus = "deviceStatus";
inline constexpr std::string_view kUser = "user";
// Cloud to agent.
inline constexpr std::string_view kNotifyDevice = "notifyDevice";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kDeviceUpgrade = "deviceUpgrade";
inline constexpr std::string_view kCommand = "command";
inline constexpr std::string_view kUserChangedEvent = "userChangedEvent";
inline constexpr std::string_view kGroupChangedEvent = "groupChangedEvent";
// Agent to cloud.
inline constexpr std::string_view kSystemInfo = "systemInfo";
inline constexpr std::string_view kSystemStatus = "systemStatus";
inline constexpr std::string_view kLog = "log";
inline constexpr std::string_view kDeviceLog = "deviceLog";
}  // namespace channel

struct Message {
  std::string Channel;
  core::json::Raw Data;  // empty when the frame had no "data"
  ORBIX_JSON_FIELDS(JSON_FIELD(Message, Channel, "channel"), JSON_FIELD(Message, Data, "data"))
};

// Wire text of one envelope carrying an already parsed payload on channel.
std::string EncodeMessage(std::string_view channel, core::json::Json payload);

// Wire text of one envelope carrying payload (a record, or a list of records) on channel.
template <typename T>
std::string MakeMessage(std::string_view channel, const T& payload) {
  return EncodeMessage(channel, core::json::ToJson(payload));
}

// Decodes a received frame. Data holds the payload exactly as it stood in the frame.
core::Result<Message> DecodeMessage(std::string_view frame);

}  // namespace protocol
