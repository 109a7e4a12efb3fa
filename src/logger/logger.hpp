#pragma once
// Component loggers. Each component makes one at start-up:
//   static logger::CLogger& log = logger::New("lib_db");
//   LOG_ERROR(log, "Unable to init random db ({})", err);
// Until ResetLogPathAndLogLevel points them at the service log they write to standard output.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace logger {

enum class Level : int { kPanic = 0, kFatal = 1, kError = 2, kWarning = 3, kInfo = 4, kDebug = 5, kTrace = 6 };
inline constexpr int kDefaultLevel = 4;

std::string_view LevelName(Level level);

namespace detail {
struct Output;
}

class CLogger {
 public:
  CLogger(std::string component, std::string path);
  CLogger(const CLogger&) = delete;
  CLogger& operator=(const CLogger&) = delete;

  const std::string& Component() const { return component_; }
  const std::string& Path() const { return path_; }
  int GetLevel() const { return level_.load(std::memory_order_relaxed); }
  void SetLevel(int level) { level_.store(level, std::memory_order_relaxed); }
  bool Enabled(Level level) const { return static_cast<int>(level) <= GetLevel(); }

  // Writes one entry; func is the calling function, file:line its place in the source.
  // Safe from any thread; entries of loggers sharing a destination never interleave.
  void Write(Level level, std::string_view func, std::string_view file, int line, std::string_view msg);

 private:
  friend void ResetLogPathAndLogLevel(const std::string& logPath, const std::string& levelFile);
  friend void ResetForTest();
  friend CLogger& NewWithPath(std::string_view component, std::string_view path);
  std::shared_ptr<detail::Output> CurrentOutput() const;
  // Points the logger at the shared writer of its path (caller holds the registry lock).
  void attachSink();
  void SetOutput(std::shared_ptr<detail::Output> out);

  std::string component_;
  std::string path_;
  const std::string createdPath_;
  std::atomic<int> level_{kDefaultLevel};
  mutable std::mutex outMutex_;  // guards out_ only
  std::shared_ptr<detail::Output> out_;
};

// Creates and registers a component logger; it lives for the whole process.
CLogger& New(std::string_view component);
CLogger& NewWithPath(std::string_view component, std::string_view path);

// Applies the level file and points every logger at its file (once per process, before threads).
void ResetLogPathAndLogLevel(const std::string& logPath, const std::string& levelFile);

// Tests only: every logger back on standard output at the default level with its first path,
// log files and the standard-error file closed, the error-report state cleared. Call it while
// no other thread logs.
void ResetForTest();

}  // namespace logger

#define ORBIX_LOG(lg, level, ...)                                                     \
  do {                                                                                \
    if ((lg).Enabled(level)) (lg).Write(level, __func__, __FILE__, __LINE__, fmt::format(__VA_ARGS__)); \
  } while (0)
#define LOG_PANIC(lg, ...) ORBIX_LOG(lg, ::logger::Level::kPanic, __VA_ARGS__)
#define LOG_FATAL(lg, ...) ORBIX_LOG(lg, ::logger::Level::kFatal, __VA_ARGS__)
#define LOG_ERROR(lg, ...) ORBIX_LOG(lg, ::logger::Level::kError, __VA_ARGS__)
#define LOG_WARN(lg, ...) ORBIX_LOG(lg, ::logger::Level::kWarning, __VA_ARGS__)
#define LOG_INFO(lg, ...) ORBIX_LOG(lg, ::logger::Level::kInfo, __VA_ARGS__)
#define LOG_DEBUG(lg, ...) ORBIX_LOG(lg, ::logger::Level::kDebug, __VA_ARGS__)
#define LOG_TRACE(lg, ...) ORBIX_LOG(lg, ::logger::Level::kTrace, __VA_ARGS__)
