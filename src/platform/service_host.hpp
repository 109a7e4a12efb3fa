#pragma once
// The service wrapper. On Linux the service runs in the foreground (under systemd or a shell);
// SIGTERM and SIGINT are the stop request. On Windows a process that the service control
// manager started registers with it under the configured name and reports its states (start
// pending, running with stop and shutdown accepted, stop pending, stopped with an exit code
// when start or stop failed); started from a console it runs in the foreground until Ctrl+C or
// Ctrl+Break.
#include <functional>
#include <string>

#include "core/error.hpp"

namespace platform {

struct ServiceConfig {
  std::string name;
  std::string displayName;
  std::string description;
};

// Blocks the stop signals in the calling thread; call first in main, before any thread
// starts, so every later thread inherits the mask and only RunService receives them.
void BlockStopSignals();

// Makes a write past the file size limit, on a full disk or to a peer that hung up fail
// with an error instead of ending the process by a signal; call first in main.
void IgnoreWriteSignals();

// Calls start, waits for a stop request, calls stop, and returns the first failure of start or
// stop (or of registering with the service control manager).
core::Status RunService(const ServiceConfig& config, const std::function<core::Status()>& start,
                        const std::function<core::Status()>& stop);

}  // namespace platform
