#include "logger/logger.hpp"

#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>

namespace logger {
namespace {

std::deque<std::unique_ptr<CLogger>>& Registry() {
  static std::deque<std::unique_ptr<CLogger>> registry;
  return registry;
}
std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string_view LevelName(Level level) {
  static constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  int i = static_cast<int>(level);
  return i >= 0 && i < 7 ? kNames[i] : "unknown";
}

CLogger::CLogger(std::string component, std::string path) : component_(std::move(component)), path_(std::move(path)) {}

void CLogger::Write(Level level, std::string_view func, std::string_view file, int line, std::string_view msg) {
  auto slash = file.find_last_of('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  fmt::print("level={} msg=\"{}\" func={} file={}:{}\n", LevelName(level), msg, func, file, line);
}

CLogger& New(std::string_view component) { return NewWithPath(component, ""); }

CLogger& NewWithPath(std::string_view component, std::string_view path) {
  std::lock_guard lock(RegistryMutex());
  Registry().push_back(std::make_unique<CLogger>(std::string(component), std::string(path)));
  return *Registry().back();
}

void ResetLogPathAndLogLevel(const std::string&, const std::string&) {}

}  // namespace logger
