#pragma once
#include "logger/logger.hpp"

namespace activity {
// The "lib_activity_service" component logger.
logger::CLogger& Log();
}  // namespace activity
