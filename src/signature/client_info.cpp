#include "signature/client_info.hpp"

#include "logger/logger.hpp"
#include "protocol/records.hpp"
#include "signature/base64.hpp"

namespace signature {
namespace {
// The header is built while dialling, so it logs with the connection's component.
logger::CLogger& log = logger::New("lib_websocket");
}  // namespace

std::string getClientInfoHeader(std::string_view hardwareUuid, std::string_view tenant) {
  protocol::WebsocketClientInfo info{
      .Company = std::string(tenant), .Role = std::string(protocol::kClientRoleDevice), .ID = std::string(hardwareUuid)};
  std::string header = Base64Encode(core::json::Encode(info));
  LOG_DEBUG(log, "Connection Info '{}'", header);
  return header;
}

}  // namespace signature
