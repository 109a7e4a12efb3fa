/*
 * Looks the logger up on the first call and reuses it.
 */
#include "ipc/log.hpp"

namespace ipc {
logger::CLogger& Log() {
  static logger::CLogger& log = logger::New("lib_ipc");
  return log;
}
}  // namespace ipc
