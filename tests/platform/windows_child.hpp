#pragma once
// The roles this test program plays when a test starts it again as another process.
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace platform_test {

// This test program's own path, to start it again in a role.
inline std::filesystem::path Self() {
  wchar_t buf[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return std::filesystem::path(buf);
}

// Runs the role named by args[0] and returns the process exit code.
int RunChildRole(const std::vector<std::string>& args);
// The service wrapper's roles (windows_service_test.cpp); 2 for a role it does not know.
int RunServiceRole(const std::vector<std::string>& args);
// The roles named "pipe-...", played by the named-pipe tests.
int RunPipeChildRole(const std::vector<std::string>& args);
// "root-store add|remove PEM" (windows_trust_test.cpp).
int RunTrustChildRole(const std::vector<std::string>& args);

}  // namespace platform_test
