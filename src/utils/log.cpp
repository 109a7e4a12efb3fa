#include "utils/log.hpp"

namespace utils {
namespace {
logger::CLogger& g_log = logger::New("lib_utils");
}
logger::CLogger& Log() { return g_log; }
}  // namespace utils
