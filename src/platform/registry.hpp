#pragma once
// String values of the machine's registry, read from its 64-bit view. Key paths are written
// with backslashes ("SOFTWARE\Brennock\OrbixIdentityAgentCustom"). On Linux a stand-in
// serves: "MachineGuid" under kCryptographyKey is /etc/machine-id ($ORBIX_MACHINE_ID_FILE) in
// GUID form; every other value is a file <root>/HKEY_LOCAL_MACHINE/<key path>/<value name>
// under $ORBIX_REGISTRY_ROOT (default /etc/orbix-registry).
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace platform {

enum class RegistryHive { kLocalMachine, kCurrentUser };

inline constexpr std::string_view kCryptographyKey = "SOFTWARE\\Microsoft\\Cryptography";

struct RegistryString {
  bool keyExists = false;
  std::optional<std::string> value;  // nullopt when the key has no such value
};

// The value as stored: %NAME% references in an expandable string are left as written.
core::Result<RegistryString> ReadRegistryString(RegistryHive hive, std::string_view keyPath, std::string_view valueName);

}  // namespace platform
