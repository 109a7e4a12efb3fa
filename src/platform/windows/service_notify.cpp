#include "platform/service_notify.hpp"

namespace platform {

// The service host reports SERVICE_RUNNING and SERVICE_STOP_PENDING to the service control
// manager itself, and the manager has no free-text state to show.
void NotifyReady() {}
void NotifyStatus(std::string_view) {}
void NotifyStopping() {}

}  // namespace platform
