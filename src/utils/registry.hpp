#pragma once
// The agent's registry values: the machine GUID and the custom BIOS UUID prefix of the
// agent's own key (platform/registry.hpp says where they come from on each system).
#include <string>

#include "core/error.hpp"

namespace utils {

core::Result<std::string> GetMachineGuid();
// The custom BIOS UUID prefix, "" when none is configured.
std::string GetCustomBiosUUIDPrefix();

}  // namespace utils
