// What the cloud sends: the envelope of every WebSocket frame, then its payload through every
// cloud record decoder and through the log filter. A decoded record must encode again and
// read back to the same encoding, and the filter must never let a "user" secret through.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/message.hpp"
#include "protocol/records.hpp"
#include "websocket/conversation.hpp"

namespace {

template <typename T>
void RoundTrip(std::string_view payload) {
  auto rec = core::json::Decode<T>(payload);
  if (!rec) return;
  const std::string once = core::json::Encode(*rec);
  auto again = core::json::Decode<T>(once);
  if (!again) std::abort();
  if (core::json::Encode(*again) != once) std::abort();
}

void AllRecords(std::string_view payload) {
  using namespace protocol;
  RoundTrip<UserInfo>(payload);
  RoundTrip<UserInfos>(payload);
  RoundTrip<GetSingleUser>(payload);
  RoundTrip<GetUsers>(payload);
  RoundTrip<GetDeviceMetaKey>(payload);
  RoundTrip<GetDeviceStatus>(payload);
  RoundTrip<DeviceMetaKeyMessage>(payload);
  RoundTrip<DeviceStatusMessage>(payload);
  RoundTrip<NotifyDeviceMessage>(payload);
  RoundTrip<ErrorMessage>(payload);
  RoundTrip<DeviceUpgrade>(payload);
  RoundTrip<CommandMessage>(payload);
  RoundTrip<UserChangeMessage>(payload);
  RoundTrip<GroupChangeMessage>(payload);
  RoundTrip<SystemInfo>(payload);
  RoundTrip<SystemStatus>(payload);
  RoundTrip<std::vector<ActivityMessage>>(payload);
  RoundTrip<DeviceLogMessage>(payload);
  RoundTrip<WebsocketClientInfo>(payload);
}

// The filtered "user" line keeps no secret of any decoded user.
void CheckFilter(const protocol::Message& msg) {
  const std::string line = websocket::filterOutSensitive(msg.Channel, msg.Data.text);
  if (msg.Channel == protocol::channel::kDeviceMetaKey && line != "[deviceMetaKey] ") std::abort();
  if (msg.Channel != protocol::channel::kUser) return;
  auto infos = core::json::Decode<protocol::UserInfos>(msg.Data.text);
  if (!infos || !infos->Users) return;
  auto filtered = core::json::Decode<protocol::UserInfos>(line.substr(line.find(' ') + 1));
  if (!filtered || !filtered->Users || filtered->Users->size() != infos->Users->size()) std::abort();
  for (const auto& u : *filtered->Users) {
    for (const std::string* s : {&u.HashMeta, &u.HashType, &u.SrpSalt, &u.SrpVerifier, &u.TOTPKey}) {
      if (*s != "******") std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto msg = protocol::DecodeMessage(frame);
  if (!msg) {
    // A payload on its own, as a handler would get it.
    AllRecords(frame);
    (void)websocket::filterOutSensitive(protocol::channel::kUser, frame);
    return 0;
  }
  // The envelope encodes back to a frame that decodes to the same envelope.
  auto again = protocol::DecodeMessage(core::json::Encode(*msg));
  if (!again || again->Channel != msg->Channel) std::abort();
  // The payload handed on is JSON text.
  if (!msg->Data.text.empty() && !core::json::Parse(msg->Data.text)) std::abort();
  AllRecords(msg->Data.text);
  CheckFilter(*msg);
  return 0;
}
