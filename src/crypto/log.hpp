#pragma once
// The component logger shared by the crypto sources.
#include "logger/logger.hpp"

namespace crypto {
logger::CLogger& Log();
}  // namespace crypto
