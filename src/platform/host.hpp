#pragma once
#include <string>

namespace platform {
// The machine's host name, "" when it cannot be read.
std::string HostName();
}  // namespace platform

namespace platform {
// The processor architecture in the short form the cloud expects ("amd64", "arm64", "386").
std::string Architecture();
}  // namespace platform
