#pragma once
#include "logger/logger.hpp"

namespace handler {
// The "lib_handler" component logger shared by the cloud message handlers and the user sync.
logger::CLogger& Log();
}  // namespace handler
