#pragma once
#include "logger/logger.hpp"

namespace device_uuid {
// The "lib_device_uuid" component logger.
logger::CLogger& Log();
}  // namespace device_uuid
