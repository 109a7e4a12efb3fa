/*
 * Creates the logger on first use and returns that one afterwards.
 */
#include "devcloud/log.hpp"

namespace devcloud {

logger::CLogger& Log() {
  static logger::CLogger& log = logger::New("devcloud");
  return log;
}

}  // namespace devcloud
