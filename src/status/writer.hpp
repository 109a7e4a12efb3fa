#pragma once
// Keeps the status snapshot file current. The components that own each fact are read through
// the sources the service binds; the writer only collects and writes. It writes at start,
// when poked (a state change the service reports), and at least every refresh period, from
// its own thread, so no caller ever waits for the file.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "status/snapshot.hpp"

namespace status {

struct Sources {
  std::function<std::string()> state;
  std::function<std::string()> deviceStatus;
  std::function<std::string()> tenant;
  std::function<std::string()> host;
  std::function<bool()> sessionUp;
  std::function<bool()> masterKeyHeld;
  std::function<bool()> verifierDbReady;
  std::function<std::optional<std::int64_t>()> journalWaiting;  // nullopt: not known now
  std::function<std::vector<CachedUser>()> users;
  std::function<OfflineSettings()> offlinePolicy;
  std::function<std::string()> signInPipe;
  // Told when a write fails after one that did not (or the first one).
  std::function<void(const core::Error&)> writeFailed;
};

class Writer {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  Writer(std::filesystem::path file, Sources sources, Clock now, std::chrono::seconds refresh);

  Snapshot Collect();
  core::Status WriteNow();
  // Writes at once, then whenever poked and at least every refresh period, until stop fires.
  // While it runs, status::Poke() reaches this writer.
  void Run(std::stop_token stop);
  void Poke();

 private:
  std::filesystem::path file_;
  Sources src_;
  Clock now_;
  std::chrono::seconds refresh_;
  std::int64_t startedAt_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool poked_ = false;
  std::optional<bool> sessionUp_;
  std::int64_t sessionSince_ = 0;
  bool failing_ = false;
};

// Wakes the running writer, if any, to write the snapshot again soon.
void Poke();
// The directory's users were last brought in step at this time (kept in memory only; the
// next write takes it).
void RecordSync(std::chrono::system_clock::time_point when);
std::int64_t LastSync();

}  // namespace status
