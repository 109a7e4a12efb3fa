#include "core/stop.hpp"
#include "service/service.hpp"

namespace service {

// Binds each start-up step and thread to the component that provides it.
Steps DefaultSteps() {
  Steps s;
  s.ipcThread = [](std::stop_token st) { core::WaitForStop(st); };
  s.websocketThread = [](std::stop_token st) { core::WaitForStop(st); };
  s.syncThread = [](std::stop_token st) { core::WaitForStop(st); };
  return s;
}

}  // namespace service
