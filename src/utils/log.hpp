#pragma once
#include "logger/logger.hpp"

namespace utils {
// The "lib_utils" component logger.
logger::CLogger& Log();
}  // namespace utils
