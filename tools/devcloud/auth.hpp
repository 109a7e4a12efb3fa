#pragma once
// The check of a device's WebSocket opening request: the client-info header names an enrolled
// device of its tenant, and the signature header verifies under that device's registered
// public key over the request's sign string (the same string the device signed).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "devcloud/devices.hpp"
#include "devcloud/state.hpp"

namespace devcloud {

// The parts of the HTTP request that the check reads.
struct HandshakeRequest {
  std::string method;
  std::string target;  // as on the request line: "/ws/v1/websocket"
  std::string host;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The enrolled device the request proves to be, or why it is refused.
core::Result<DeviceRecord> CheckHandshake(const HandshakeRequest& req, const DeviceStore& devices);

// RSASSA-PKCS1-v1_5 with SHA-256 over data, under an RSA public key in PEM (SubjectPublicKeyInfo
// or PKCS#1). signatureB64 is standard Base64.
core::Status VerifySignature(std::string_view publicKeyPem, std::string_view data, std::string_view signatureB64);

}  // namespace devcloud
