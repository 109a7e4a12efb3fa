/*
 * Creates the component logger on first use and reuses it afterwards.
 */
#include "handler/log.hpp"

namespace handler {
logger::CLogger& Log() {
  static logger::CLogger& log = logger::New("lib_handler");
  return log;
}
}  // namespace handler
