#pragma once
// The device identity the cloud reads from the handshake's "X-Orbix-User-Info" header.
#include <string>
#include <string_view>

namespace signature {

// Standard Base64 of {"tenant":tenant,"role":"device","uuid":hardwareUuid}.
std::string getClientInfoHeader(std::string_view hardwareUuid, std::string_view tenant);

}  // namespace signature
