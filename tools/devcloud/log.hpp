#pragma once
// The development cloud's logger, shared by its source files.
#include "logger/logger.hpp"

namespace devcloud {

logger::CLogger& Log();

}  // namespace devcloud
