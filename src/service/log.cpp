/*
 * Creates the component logger on first use and then reuses it.
 */
#include "service/log.hpp"

namespace service {
logger::CLogger& Log() {
  static logger::CLogger& log = logger::New("lib_service");
  return log;
}
}  // namespace service
