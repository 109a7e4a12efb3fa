#pragma once
#include "logger/logger.hpp"

namespace service {
// The "lib_service" component logger.
logger::CLogger& Log();
}  // namespace service
