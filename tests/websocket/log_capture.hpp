#pragma once
// Points the component loggers at a temporary log file (lib_websocket at debug level) for one
// test and gives back the logged messages, unquoted, so tests can compare whole messages.
#include "fakes/log_capture.hpp"
#include "websocket/log.hpp"

namespace websocket_test {

class LogCapture : public fakes::LogCapture {
 public:
  LogCapture() : fakes::LogCapture("lib_websocket=5", [] { websocket::Log(); }) {}
};

}  // namespace websocket_test
