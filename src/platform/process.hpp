#pragma once
// Starting another program that outlives the agent: no shell, no waiting for it.
#include <string>
#include <vector>

#include "core/error.hpp"

namespace platform {

// Starts argv[0] (looked up in PATH when it holds no '/') with argv as its argument vector,
// in a session and process group of its own, with standard input, output and error on the
// null device, no other inherited file, default signal dispositions and no blocked signal.
// Returns once the program has been executed or failed to be; it is never waited for.
core::Status StartDetached(const std::vector<std::string>& argv);

// The system's own way to install a package file, the package path to be appended as the
// last argument: the package tool on Linux, the Windows Installer (msiexec, quiet) on Windows.
std::vector<std::string> SystemInstallerCommand();

}  // namespace platform
