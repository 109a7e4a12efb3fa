#pragma once
#include <string>

namespace platform {
// The machine's host name, "" when it cannot be read.
std::string HostName();
}  // namespace platform
