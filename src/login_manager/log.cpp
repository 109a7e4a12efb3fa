/*
 * Calls logger::New once, on first use, and keeps the reference.
 */
#include "login_manager/log.hpp"

namespace login_manager {
logger::CLogger& Log() {
  static logger::CLogger& log = logger::New("lib_login_manager");
  return log;
}
}  // namespace login_manager
