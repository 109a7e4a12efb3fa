/*
 * Obtains the logger on the first call and reuses it afterwards.
 */
#include "websocket/log.hpp"

namespace websocket {

logger::CLogger& Log() {
  static logger::CLogger& log = logger::New("lib_websocket");
  return log;
}

}  // namespace websocket
