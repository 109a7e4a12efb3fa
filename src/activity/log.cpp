/*
 * Creates the component logger on first use and returns that same reference afterwards.
 */
#include "activity/log.hpp"

namespace activity {
logger::CLogger& Log() {
  static logger::CLogger& log = logger::New("lib_activity_service");
  return log;
}
}  // namespace activity
