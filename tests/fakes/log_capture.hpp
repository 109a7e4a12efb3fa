#pragma once
// Points the component loggers at a temporary log file for one test, with the levels given in
// the "component.debug" form ("lib_crypto=5"), and puts them back on standard output
// afterwards. Make sure no thread of the test still logs when it goes.
//
//   fakes::LogCapture logs("lib_handler=5", [] { handler::Log(); });
//   ... code under test logs ...
//   EXPECT_TRUE(logs.Has("master key ready"));
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/temp_dir.hpp"
#include "logger/logger.hpp"

namespace fakes {

class LogCapture {
 public:
  // before runs first, typically to make the component's logger.
  explicit LogCapture(const std::string& levels, const std::function<void()>& before = {}) {
    if (before) before();
    WriteText(dir_ / "component.debug", levels + "\n");
    logger::ResetLogPathAndLogLevel((dir_ / "service.log").string(), (dir_ / "component.debug").string());
  }
  ~LogCapture() { logger::ResetForTest(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const { return ReadText(dir_ / "service.log"); }
  bool Contains(const std::string& s) const { return Text().find(s) != std::string::npos; }

  // The msg value of every line, unquoted, so tests can compare whole messages.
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
  int Count(const std::string& msg) const {
    int n = 0;
    for (const auto& m : Messages()) n += m == msg;
    return n;
  }

  // Waits until the text appears in the log, at most limit; true when it did.
  bool WaitFor(const std::string& s, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!Contains(s)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  TempDir dir_;
};

}  // namespace fakes
