/*
 * Creates the component logger on first use and reuses it afterwards.
 */
#include "device_uuid/log.hpp"

namespace device_uuid {

logger::CLogger& Log() {
  static logger::CLogger& log = logger::New("lib_device_uuid");
  return log;
}

}  // namespace device_uuid
