#pragma once
#include "logger/logger.hpp"

namespace ipc {
// The "lib_ipc" component logger.
logger::CLogger& Log();
}  // namespace ipc
