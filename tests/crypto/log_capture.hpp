#pragma once
// Points the component loggers at a temporary log file (lib_crypto at debug level) for one
// test and puts them back on standard output afterwards.
#include <string>

#include "crypto/log.hpp"
#include "fakes/temp_dir.hpp"
#include "logger/logger.hpp"

namespace crypto_test {

class LogCapture {
 public:
  LogCapture() {
    crypto::Log();
    fakes::WriteText(dir_ / "component.debug", "lib_crypto=5\n");
    logger::ResetLogPathAndLogLevel((dir_ / "service.log").string(), (dir_ / "component.debug").string());
  }
  ~LogCapture() { logger::ResetForTest(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const { return fakes::ReadText(dir_ / "service.log"); }
  bool Contains(const std::string& s) const { return Text().find(s) != std::string::npos; }

 private:
  fakes::TempDir dir_;
};

}  // namespace crypto_test
