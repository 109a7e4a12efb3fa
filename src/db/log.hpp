#pragma once
#include "logger/logger.hpp"

namespace db {
// The component logger "lib_db".
logger::CLogger& Log();
}  // namespace db
