#pragma once
#include "logger/logger.hpp"

namespace websocket {
// The "lib_websocket" component logger shared by the sources of this folder.
logger::CLogger& Log();
}  // namespace websocket
