#pragma once
// Registry values. On Linux "MachineGuid" is /etc/machine-id in GUID form and other values
// live in a folder tree rooted at $ORBIX_REGISTRY_ROOT (default /etc/orbix-registry), one file
// per value: <root>/HKEY_LOCAL_MACHINE/SOFTWARE/<key path>/<value name>.
#include <string>

#include "core/error.hpp"

namespace utils {

core::Result<std::string> GetMachineGuid();
// The custom BIOS UUID prefix, "" when none is configured.
std::string GetCustomBiosUUIDPrefix();

}  // namespace utils
