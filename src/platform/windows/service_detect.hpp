#pragma once
// Whether the service control manager started this process, decided without asking its
// dispatcher (which, outside the manager, fails only after a long wait).
namespace platform::win {

bool StartedByServiceManager();

}  // namespace platform::win
