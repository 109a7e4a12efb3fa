#pragma once
// The configuration store: one text file per key in the data folder, the whole content
// being the value (no trimming), cached after the first successful read.
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace utils {

core::Result<std::string> GetConfig(std::string_view key);
// The value parsed whole as a signed decimal integer, else def.
long long GetIntConfig(std::string_view key, long long def);
core::Status SetConfig(std::string_view key, std::string_view value);
// Forgets every cached value (tests).
void ResetConfigCache();

}  // namespace utils
