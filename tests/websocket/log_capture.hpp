#pragma once
// Points the component loggers at a temporary log file for one test and gives back the logged
// messages, unquoted, so tests can compare whole messages.
#include <string>
#include <vector>

#include "fakes/temp_dir.hpp"
#include "logger/logger.hpp"
#include "websocket/log.hpp"

namespace websocket_test {

class LogCapture {
 public:
  LogCapture() {
    websocket::Log();
    fakes::WriteText(dir_ / "component.debug", "lib_websocket=5\n");
    logger::ResetLogPathAndLogLevel((dir_ / "service.log").string(), (dir_ / "component.debug").string());
  }
  ~LogCapture() { logger::ResetForTest(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const { return fakes::ReadText(dir_ / "service.log"); }

  // The msg value of every line.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    const std::string text = Text();
    size_t pos = 0;
    while ((pos = text.find(" msg=", pos)) != std::string::npos) {
      pos += 5;
      std::string msg;
      if (pos < text.size() && text[pos] == '"') {
        for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
          if (text[pos] == '\\' && pos + 1 < text.size()) {
            char c = text[++pos];
            msg += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
          } else {
            msg += text[pos];
          }
        }
      } else {
        while (pos < text.size() && text[pos] != ' ' && text[pos] != '\r' && text[pos] != '\n') msg += text[pos++];
      }
      out.push_back(std::move(msg));
    }
    return out;
  }

  bool Has(const std::string& msg) const {
    for (const auto& m : Messages()) {
      if (m == msg) return true;
    }
    return false;
  }

 private:
  fakes::TempDir dir_;
};

}  // namespace websocket_test
