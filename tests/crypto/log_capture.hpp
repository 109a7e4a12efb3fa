#pragma once
// Points the component loggers at a temporary log file (lib_crypto at debug level) for one
// test and puts them back on standard output afterwards.
#include "crypto/log.hpp"
#include "fakes/log_capture.hpp"

namespace crypto_test {

class LogCapture : public fakes::LogCapture {
 public:
  LogCapture() : fakes::LogCapture("lib_crypto=5", [] { crypto::Log(); }) {}
};

}  // namespace crypto_test
