#pragma once
// Standard Base64 with padding (RFC 4648 section 4).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace signature {

std::string Base64Encode(std::string_view bytes);

// Strict decoding: only the standard alphabet, complete padded groups; line breaks are skipped.
// Fails with "illegal base64 data at input byte N".
core::Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

}  // namespace signature
