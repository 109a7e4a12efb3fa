#pragma once
// RSA signatures over sign strings with the device's private signing key.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "signature/request.hpp"

namespace signature {

// Signs data with RSASSA-PKCS1-v1_5 over SHA-256. privateKey is standard Base64 of a DER PKCS#1
// RSA private key. Failures wrap their cause: "private key decode error: ...",
// "ParsePKCS1PrivateKey err: ..." or "Error from signing:: ...".
core::Result<std::vector<std::uint8_t>> RsaSignWithSha256(std::string_view privateKey, std::string_view data);

// The value of the "X-Orbix-Signature" header: the request's sign string signed with
// privateKey, in standard Base64.
core::Result<std::string> getSignData(std::string_view privateKey, const Request& req);

}  // namespace signature
