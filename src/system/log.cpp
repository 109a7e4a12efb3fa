/*
 * Gives the component one shared logger, created at the first call and reused by later ones.
 */
#include "system/log.hpp"

namespace sysfacts {

logger::CLogger& Log() {
  static logger::CLogger& log = logger::New("lib_system");
  return log;
}

}  // namespace sysfacts
