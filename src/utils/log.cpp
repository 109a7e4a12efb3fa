/*
 * Fetches the component logger on the first call and reuses that reference.
 */
#include "utils/log.hpp"

namespace utils {
logger::CLogger& Log() {
  static logger::CLogger& log = logger::New("lib_utils");
  return log;
}
}  // namespace utils
