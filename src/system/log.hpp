#pragma once
#include "logger/logger.hpp"

namespace sysfacts {
// The "lib_system" component logger.
logger::CLogger& Log();
}  // namespace sysfacts
