#pragma once
// The cloud session thread: connects with back-off, initialises each session (master key and
// verifier database once per process, then the device status), installs the routes that fit
// the status, runs the session's workers and reconnects when the connection ends.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "activity/uploader.hpp"
#include "core/error.hpp"
#include "handler/sync_service.hpp"
#include "protocol/records.hpp"
#include "system/manager.hpp"
#include "websocket/connection.hpp"
#include "websocket/conversation.hpp"

namespace service {

// A device notification that arrived while a session was being set up (defined with the supervisor).
struct SetupNotification;

// 2^failures - 1 seconds, at most 10: 0, 1, 3, 7, 10, 10 ...
std::chrono::seconds BackoffDelay(int failures);

// Whether a fresh system status differs enough from the last reported one to be sent.
bool needUpdateDeviceStatus(const protocol::SystemStatus& previous, const protocol::SystemStatus& current);

websocket::MessageRoute getDummyRouteMap();

// The machine facts the cloud reports are made of, read afresh for every report. The agent
// reads them from the machine; tests give fixed values for the ones that vary.
class ReportFacts {
 public:
  explicit ReportFacts(sysfacts::Manager manager = sysfacts::Manager()) : m_(std::move(manager)) {}
  virtual ~ReportFacts() = default;
  virtual std::string Platform() const { return m_.Platform(); }
  virtual core::Result<std::string> Hostname() const { return m_.Hostname(); }
  virtual core::Result<sysfacts::cpuInfo> CpuInfo() const { return m_.CpuInfo(); }
  virtual core::Result<uint64_t> Memory() const { return m_.Memory(); }
  virtual core::Result<sysfacts::hwIdInfo> HwIdInfo() const { return m_.HwIdInfo(); }
  virtual core::Result<sysfacts::osInfo> OsInfo() const { return m_.OsInfo(); }
  virtual core::Result<uint64_t> Uptime() const { return m_.Uptime(); }
  virtual core::Result<sysfacts::storageInfo> StorageInfo() const { return m_.StorageInfo(); }
  virtual core::Result<bool> IsDiskEncrypted() const { return m_.IsDiskEncrypted(); }
  virtual core::Result<std::string> PrimaryIP() const { return m_.PrimaryIP(); }

 private:
  sysfacts::Manager m_;
};

struct ConnectionInfo {
  std::string tenant;
  std::string domain;
  std::string privateKey;
  // The key text is wiped with every copy of the record, once the dial has signed with it.
  ~ConnectionInfo();
};
core::Result<ConnectionInfo> collectConnectionInfo();

class Supervisor {
 public:
  using Dial = std::function<core::Result<std::shared_ptr<websocket::ConnectionInterface>>(
      std::string_view uuid, std::string_view tenant, std::string_view domain, std::string_view privateKey)>;

  struct Options {
    Dial dial;                              // websocket::GetConnection by default
    std::function<std::string()> deviceId;  // the BIOS UUID of this start's signature
    std::shared_ptr<handler::ISyncService> syncService;
    std::shared_ptr<const ReportFacts> facts = std::make_shared<ReportFacts>();
    std::chrono::seconds reportPeriod{3600};
    std::chrono::milliseconds initWait{30000};  // master key and device status
    std::function<std::chrono::nanoseconds(int)> backoff = [](int f) { return BackoffDelay(f); };
    activity::UploaderOptions uploader;
    std::function<core::Status()> initializeVerifierDb;
  };

  static Options DefaultOptions();
  explicit Supervisor(Options options);
  ~Supervisor();

  // The thread's function: returns after the stop signal has fired and the loop has ended.
  void Run(std::stop_token stop);

  core::Status getInitInfo(std::stop_token sessionAbort);
  core::Status rebootNeededDo();
  core::Status reportSystemInfo();
  core::Status reportSystemStatus();
  int Failures() const { return failures_; }

 private:
  void loop(std::stop_token stop);
  websocket::MessageRoute sessionRouteMap(const std::string& status);

  // The connection slot outlives the supervisor: a dial left running at stop stores into it
  // later, and a slot closed at stop closes such a late connection at once.
  struct ConnSlot {
    std::mutex m;
    std::shared_ptr<websocket::ConnectionInterface> conn;
    bool closed = false;
  };
  struct Session;

  Options opt_;
  int failures_ = 0;
  std::mutex connMu_;  // serialises connecting against the close at stop
  std::shared_ptr<ConnSlot> slot_ = std::make_shared<ConnSlot>();
  // A session left running after the loop stopped on a status other than staged or approved;
  // it ends with its connection and is joined at stop.
  std::unique_ptr<Session> lingering_;
  protocol::SystemStatus lastStatus_{};
  // Of the session being set up: an approve or remove the cloud sent before its routes were in.
  std::shared_ptr<SetupNotification> setup_;
};

// The cloud session thread with the agent's own settings.
void startWebsocketThreads(std::stop_token stop);

// The periodic sync thread: ticks once a second, re-applies the stored users every
// "2way_sync_period" seconds while approved, and sends the log report after an error.
struct SyncThreadOptions {
  std::shared_ptr<handler::ISyncService> syncService;
  std::chrono::seconds period{43200};
  std::chrono::milliseconds tick{1000};
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};
SyncThreadOptions DefaultSyncThreadOptions();
void startSyncThread(std::stop_token stop, SyncThreadOptions options);

}  // namespace service
