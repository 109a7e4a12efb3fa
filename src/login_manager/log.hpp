#pragma once
#include "logger/logger.hpp"

namespace login_manager {
// The "lib_login_manager" component logger.
logger::CLogger& Log();
}  // namespace login_manager
