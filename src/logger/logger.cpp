#include "logger/logger.hpp"

#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>

#include "logger/crlf.hpp"
#include "logger/error_report.hpp"
#include "logger/level_file.hpp"
#include "logger/line_format.hpp"
#include "logger/rotate_log_writer.hpp"
#include "logger/stderr_file.hpp"
#include "platform/stdio.hpp"

namespace logger {

namespace detail {
// Where a logger's entries go. The mutex is shared by every logger with the same destination,
// so an entry that reaches the file in several writes is never interleaved with another.
struct Output {
  std::shared_ptr<std::mutex> entryMutex;
  std::shared_ptr<Writer> writer;
};
}  // namespace detail

namespace {

class StdoutWriter : public Writer {
 public:
  core::Result<size_t> Write(std::string_view bytes) override {
    size_t n = std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
    if (n != bytes.size()) return core::Fail("write /dev/stdout: short write");
    return n;
  }
};

const std::shared_ptr<detail::Output>& StdoutOutput() {
  static const auto* out = new std::shared_ptr<detail::Output>(
      std::make_shared<detail::Output>(detail::Output{std::make_shared<std::mutex>(), std::make_shared<StdoutWriter>()}));
  return *out;
}

// Loggers are created during start-up and never removed; deque keeps references stable.
// These process-wide objects are never destroyed, so a thread still logging while the process
// exits cannot reach a dead one.
std::deque<std::unique_ptr<CLogger>>& Registry() {
  static auto* registry = new std::deque<std::unique_ptr<CLogger>>;
  return *registry;
}
std::mutex& RegistryMutex() {
  static auto* m = new std::mutex;
  return *m;
}

// One writer per distinct log path, shared by all loggers with that path.
struct Sink {
  std::shared_ptr<RotateLogWriter> writer;
  std::shared_ptr<std::mutex> entryMutex;
};
std::map<std::string, Sink>& Sinks() {
  static auto* sinks = new std::map<std::string, Sink>;
  return *sinks;
}

std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return std::move(ss).str();
}

}  // namespace

std::string_view LevelName(Level level) {
  static constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  int i = static_cast<int>(level);
  return i >= 0 && i < 7 ? kNames[i] : "unknown";
}

CLogger::CLogger(std::string component, std::string path)
    : component_(std::move(component)), path_(path), createdPath_(std::move(path)), out_(StdoutOutput()) {}

std::shared_ptr<detail::Output> CLogger::CurrentOutput() const {
  std::lock_guard lock(outMutex_);
  return out_;
}

void CLogger::SetOutput(std::shared_ptr<detail::Output> out) {
  std::lock_guard lock(outMutex_);
  out_ = std::move(out);
}

void CLogger::Write(Level level, std::string_view func, std::string_view file, int line, std::string_view msg) {
  if (!Enabled(level)) return;
  if (Hook::Fires(level)) Hook::Fire(level);
  auto now = std::chrono::system_clock::now();
  std::string text = FormatEntry(Entry{now, platform::LocalZoneAt(now).utcOffsetSeconds, level, msg, func, file, line});
  auto out = CurrentOutput();
  std::lock_guard lock(*out->entryMutex);
  // A failed write was already reported on the standard-error file; the entry is dropped.
  (void)out->writer->Write(text);
}

CLogger& New(std::string_view component) { return NewWithPath(component, ""); }

namespace {

// What ResetLogPathAndLogLevel applied, so a logger made later (a component first used after
// start-up) still writes to the service log with its configured level.
struct Applied {
  bool done = false;
  std::string logPath;
  std::map<std::string, int> levels;
};
Applied& AppliedConfig() {
  static auto* applied = new Applied;
  return *applied;
}

// Caller holds the registry mutex.
void ApplyTo(CLogger& lg, const Applied& cfg, std::string& path) {
  auto it = cfg.levels.find(lg.Component());
  lg.SetLevel(it != cfg.levels.end() ? it->second : kDefaultLevel);
  if (path.empty()) path = cfg.logPath;
}

}  // namespace

CLogger& NewWithPath(std::string_view component, std::string_view path) {
  std::lock_guard lock(RegistryMutex());
  Registry().push_back(std::make_unique<CLogger>(std::string(component), std::string(path)));
  CLogger& lg = *Registry().back();
  if (AppliedConfig().done) {
    ApplyTo(lg, AppliedConfig(), lg.path_);
    lg.attachSink();
  }
  return lg;
}

void CLogger::attachSink() {
  if (path_.empty()) return;
  Sink& sink = Sinks()[path_];
  if (!sink.writer) {
    sink.writer = std::make_shared<RotateLogWriter>(path_);
    sink.entryMutex = std::make_shared<std::mutex>();
  }
  SetOutput(std::make_shared<detail::Output>(detail::Output{sink.entryMutex, NewCrLfWriter(sink.writer)}));
}

void ResetLogPathAndLogLevel(const std::string& logPath, const std::string& levelFile) {
  std::lock_guard lock(RegistryMutex());
  Applied& cfg = AppliedConfig();
  cfg.done = true;
  cfg.logPath = logPath;
  cfg.levels = ParseLevelFile(ReadFileOrEmpty(levelFile));
  for (auto& lg : Registry()) ApplyTo(*lg, cfg, lg->path_);
  for (auto& lg : Registry()) lg->attachSink();
}

void ResetForTest() {
  {
    std::lock_guard lock(RegistryMutex());
    for (auto& lg : Registry()) {
      lg->SetLevel(kDefaultLevel);
      lg->path_ = lg->createdPath_;
      lg->SetOutput(StdoutOutput());
    }
    Sinks().clear();
    AppliedConfig() = Applied{};
  }
  CloseStdErrFileForTest();
  ProcessErrorReport().SetClock(nullptr);
  ProcessErrorReport().Reset();
}

}  // namespace logger
