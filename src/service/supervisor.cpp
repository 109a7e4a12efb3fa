/*
 * Runs one server session after another until the stop signal, with a periodic sync and log report
 * beside them. Each round of loop waits out the back-off, dials, starts three workers, lets
 * getInitInfo obtain the master key and device status, installs the routes for that status and
 * waits for the workers. The end of the conversation aborts the other workers, so closing the
 * connection is enough to end a session. Run does that at stop through slot_, which holds the
 * dialled connection, while setup_ carries notifications from the set-up routes to loop.
 */
#include "service/supervisor.hpp"
#include "service/state.hpp"

#include <condition_variable>
#include <thread>
#include <utility>
#include <vector>

#include "core/format.hpp"
#include "core/json.hpp"
#include "core/stop.hpp"
#include "core/wait_group.hpp"
#include "crypto/keys.hpp"
#include "handler/device_handlers.hpp"
#include "handler/user_handlers.hpp"
#include "logger/collect_logs.hpp"
#include "logger/error_report.hpp"
#include "platform/host.hpp"
#include "platform/memory_pages.hpp"
#include "protocol/message.hpp"
#include "service/log.hpp"
#include "service/startup_checks.hpp"
#include "utils/config.hpp"
#include "utils/data_folder.hpp"
#include "utils/device_status.hpp"
#include "utils/flag_watcher.hpp"
#include "utils/version.hpp"

namespace service {
namespace ch = protocol::channel;

// Failures 0, 1, 2 and 3 give 0, 1, 3 and 7 seconds, and 4 or more give 10. The cap also keeps the
// shift small; the count must not be negative.
std::chrono::seconds BackoffDelay(int failures) {
  if (failures >= 4) return std::chrono::seconds(10);
  return std::chrono::seconds((1 << failures) - 1);
}

bool needUpdateDeviceStatus(const protocol::SystemStatus& p, const protocol::SystemStatus& n) {
  if (n.Uptime != p.Uptime || n.StorageTotal != p.StorageTotal) return true;
  // The added 1 prevents a division by zero before the first report. With a previous usage of 999,
  // a new one of 1005 gives 1.005 and is ignored, while 1011 gives 1.011 and is sent.
  const double rate = static_cast<double>(n.StorageUsage) / static_cast<double>(p.StorageUsage + 1);
  if (rate > 1.01 || rate < 0.99) {
    LOG_INFO(Log(), "storageUsage chagned from {} to {}, rate: {}", p.StorageUsage, n.StorageUsage, rate);
    return true;
  }
  return n.DiskEncrypted != p.DiskEncrypted || n.PrimaryIP != p.PrimaryIP;
}

// An approve or remove that arrives while a session is set up asks for a reconnection that the
// set-up's own routes cannot make: it is kept and applied once the session's routes are in.
struct SetupNotification {
  std::mutex m;
  bool ready = false;  // the session's routes are installed
  // Holds "approve" or "remove", or is empty when nothing is kept; a later notification replaces
  // an earlier one.
  std::string action;
};

namespace {

// Stands in for the normal device notification handler while getInitInfo waits. It shares the
// SetupNotification with the supervisor, so the object stays valid for as long as a route still
// refers to this handler.
class SetupNotifyDevice final : public websocket::MessageHandlerInterface {
 public:
  explicit SetupNotifyDevice(std::shared_ptr<SetupNotification> pending) : pending_(std::move(pending)) {}
  void Handle(std::string_view data) override {
    auto msg = core::json::Decode<protocol::NotifyDeviceMessage>(data);
    if (!msg) {
      LOG_ERROR(Log(), "Fail to parse notify device: {}", msg.error());
      return;
    }
    if (msg->Action != "approve" && msg->Action != "remove") {
      // A full sync is part of every approved session's start anyway.
      LOG_INFO(Log(), "notifyDevice {} during the session set-up, nothing to keep", msg->Action);
      return;
    }
    // The test of ready and the storing of the action happen under one lock. A notification is
    // therefore either picked up by loop or, once loop has looked, closes the connection itself.
    std::lock_guard lock(pending_->m);
    if (pending_->ready) {
      (void)websocket::Conversation().Close();
      return;
    }
    pending_->action = msg->Action;
    LOG_INFO(Log(), "notifyDevice {} during the session set-up, applied once the session is ready", msg->Action);
  }

 private:
  std::shared_ptr<SetupNotification> pending_;
};

}  // namespace

// The base of each route map here: the listed channels share one Dummy handler, and callers
// replace the entries that the current phase needs. Channels not yet open thus still have a
// handler.
websocket::MessageRoute getDummyRouteMap() {
  websocket::MessageRoute route;
  auto dummy = std::make_shared<handler::Dummy>();
  for (auto c : {ch::kNotifyDevice, ch::kDeviceStatus, ch::kDeviceMetaKey, ch::kUser, ch::kUserChangedEvent,
                 ch::kGroupChangedEvent, ch::kCommand, ch::kError, ch::kDeviceUpgrade}) {
    route[std::string(c)] = dummy;
  }
  return route;
}

ConnectionInfo::~ConnectionInfo() {
  // Each copy wipes its own key buffer, including the one captured by the dial thread, which may
  // end long after the loop's copy is gone.
  platform::SecureZero(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(privateKey.data()), privateKey.size()));
}

// Gathers what a dial needs. One missing part fails the whole, and loop counts that as a failed
// attempt, so a missing setting is retried with the same back-off as a refused connection.
core::Result<ConnectionInfo> collectConnectionInfo() {
  auto tenant = utils::GetConfig("tenant");
  if (!tenant) {
    LOG_ERROR(Log(), "GetConfig for tenant failed {}", tenant.error());
    return core::Fail(tenant.error());
  }
  auto domain = utils::GetConfig("domain");
  if (!domain) {
    LOG_ERROR(Log(), "GetConfig for domain failed {}", domain.error());
    return core::Fail(domain.error());
  }
  auto key = crypto::GetPrivateKey();
  if (!key) {
    LOG_ERROR(Log(), "GetPrivateKey failed {}", key.error());
    return core::Fail(key.error());
  }
  return ConnectionInfo{*tenant, *domain, std::move(*key)};
}

Supervisor::Options Supervisor::DefaultOptions() {
  Options o;
  o.dial = [](std::string_view uuid, std::string_view tenant, std::string_view domain, std::string_view key) {
    return websocket::GetConnection(uuid, tenant, domain, key);
  };
  // Read at each dial, not here, because CurrentSignature holds the identity only after
  // checkDeviceSignature has run.
  o.deviceId = [] { return CurrentSignature().BiosUuid; };
  o.syncService = std::make_shared<handler::AgentSyncService>();
  long long period = utils::GetIntConfig("report_status_period", 3600);
  // A period below 5 seconds falls back to an hour: 4 gives 3600, 5 gives 5.
  o.reportPeriod = std::chrono::seconds(period < 5 ? 3600 : period);
  o.initializeVerifierDb = initializeVerifierDb;
  return o;
}

// A staged device gets notifications, errors and upgrades; an approved one also gets users,
// changes and commands. Any other status keeps the dummies. The status and meta key channels stay
// on the dummy in each case, since only getInitInfo asks for them.
websocket::MessageRoute Supervisor::sessionRouteMap(const std::string& status) {
  auto route = getDummyRouteMap();
  if (status == utils::kStatusStaged || status == utils::kStatusApproved) {
    route[std::string(ch::kNotifyDevice)] = std::make_shared<handler::NotifyDevice>(opt_.syncService);
    route[std::string(ch::kError)] = std::make_shared<handler::Error>();
    route[std::string(ch::kDeviceUpgrade)] = std::make_shared<handler::DeviceUpgrade>();
  }
  if (status == utils::kStatusApproved) {
    route[std::string(ch::kUser)] = std::make_shared<handler::User>();
    route[std::string(ch::kUserChangedEvent)] = std::make_shared<handler::UserChange>();
    route[std::string(ch::kGroupChangedEvent)] = std::make_shared<handler::GroupChange>(opt_.syncService);
    route[std::string(ch::kCommand)] = std::make_shared<handler::Command>();
  }
  return route;
}

core::Status Supervisor::getInitInfo(std::stop_token sessionAbort) {
  auto& conv = websocket::Conversation();
  // Cleared before the question is sent, so the wait at the end cannot be satisfied by the answer
  // of an earlier session.
  utils::Flags().Unset({utils::DeviceStatusReady});
  if (crypto::MasterKeyIsEmpty()) {
    auto route = getDummyRouteMap();
    route[std::string(ch::kNotifyDevice)] = std::make_shared<SetupNotifyDevice>(setup_);
    route[std::string(ch::kDeviceMetaKey)] = std::make_shared<handler::DeviceMetaKey>();
    // The route goes in before the request, so that the reply cannot arrive while its channel
    // still has a dummy handler.
    conv.SetRouteMap(std::move(route));
    if (auto st = conv.BufferResponse(ch::kDeviceMetaKey, protocol::GetDeviceMetaKey{}); !st) {
      LOG_ERROR(Log(), "Failed to BufferResponse {}", st.error());
      return st;
    }
    // The session's abort token ends the wait early when the connection drops; otherwise initWait
    // limits it.
    if (!utils::Flags().Wait(utils::MasterKeyReady, true, sessionAbort, opt_.initWait)) {
      return core::Fail("master key is not ready in time");
    }
  }
  // A bring-up that failed once (a read error, a full disk) is tried again by the next session.
  if (!utils::Flags().Get(utils::VerifierDbReady)) {
    // Has to come after the wait for the master key, which initializeVerifierDb needs to unlock
    // the database key.
    if (auto st = opt_.initializeVerifierDb(); !st) return st;
    // Set only after success, because the status snapshot reads the verifier database on the
    // strength of this flag.
    utils::Flags().Set({utils::VerifierDbReady});
    LOG_INFO(Log(), "Verifier db ready");
  }
  // Built from the dummies again, which also takes the meta key handler out once the key is there.
  auto route = getDummyRouteMap();
  route[std::string(ch::kNotifyDevice)] = std::make_shared<SetupNotifyDevice>(setup_);
  route[std::string(ch::kDeviceStatus)] = std::make_shared<handler::DeviceStatus>();
  conv.SetRouteMap(std::move(route));
  if (auto st = conv.BufferResponse(ch::kDeviceStatus, protocol::GetDeviceStatus{}); !st) {
    LOG_ERROR(Log(), "Failed to BufferResponse {}", st.error());
    return st;
  }
  if (utils::Flags().Wait(utils::DeviceStatusReady, true, sessionAbort, opt_.initWait)) return {};
  return core::Fail("device status is not ready in time");
}

// Collects the facts of the machine into one message. The first fact that cannot be read abandons
// it, so the server never gets a partly filled record. The message is only buffered here; a
// running conversation or an explicit SendResponse has to send it.
core::Status Supervisor::reportSystemInfo() {
  protocol::SystemInfo info;
  info.Platform = opt_.facts->Platform();
  auto host = opt_.facts->Hostname();
  if (!host) {
    LOG_ERROR(Log(), "Failed to get Hostname {}", host.error());
    return core::Fail(host.error());
  }
  info.Hostname = *host;
  info.AgentVersion = utils::kAgentVersion;
  info.AgentAPIVersion = utils::kAgentApiVersion;
  auto cpu = opt_.facts->CpuInfo();
  if (!cpu) {
    LOG_ERROR(Log(), "Failed to get CpuInfo {}", cpu.error());
    return core::Fail(cpu.error());
  }
  info.CPUBrand = cpu->Name;
  info.CPUPhysicalCores = static_cast<int32_t>(cpu->PhysicalCores);
  info.CPULogicalCores = static_cast<int32_t>(cpu->LogicalCores);
  auto mem = opt_.facts->Memory();
  if (!mem) {
    LOG_ERROR(Log(), "Failed to get Memory info {}", mem.error());
    return core::Fail(mem.error());
  }
  info.Memory = static_cast<int64_t>(*mem);
  auto hw = opt_.facts->HwIdInfo();
  if (!hw) {
    LOG_ERROR(Log(), "Failed to get HwIdInfo {}", hw.error());
    return core::Fail(hw.error());
  }
  info.SerialNumber = hw->SN;
  info.UUID = hw->Uuid;
  auto os = opt_.facts->OsInfo();
  if (!os) {
    LOG_ERROR(Log(), "Failed to get OsInfo {}", os.error());
    return core::Fail(os.error());
  }
  info.OS = os->Name;
  info.OSVersion = os->Version;
  info.Arch = platform::Architecture();
  if (auto st = websocket::Conversation().BufferResponse(ch::kSystemInfo, info); !st) {
    LOG_ERROR(Log(), "Failed to BufferResponse {}", st.error());
    return st;
  }
  return {};
}

core::Status Supervisor::reportSystemStatus() {
  auto uptime = opt_.facts->Uptime();
  if (!uptime) {
    LOG_ERROR(Log(), "Failed to get Uptime {}", uptime.error());
    return core::Fail(uptime.error());
  }
  auto storage = opt_.facts->StorageInfo();
  if (!storage) {
    LOG_ERROR(Log(), "Failed to get StorageInfo {}", storage.error());
    return core::Fail(storage.error());
  }
  auto encrypted = opt_.facts->IsDiskEncrypted();
  if (!encrypted) {
    LOG_ERROR(Log(), "Failed to get IsDiskEncrypted {}", encrypted.error());
    return core::Fail(encrypted.error());
  }
  auto ip = opt_.facts->PrimaryIP();
  if (!ip) {
    LOG_ERROR(Log(), "Failed to get PrimaryIp {}", ip.error());
    return core::Fail(ip.error());
  }
  protocol::SystemStatus now{static_cast<int64_t>(*uptime), storage->Total, storage->Usage, *encrypted, *ip};
  // lastStatus_ belongs to the supervisor and not to the session, so after a reconnection an
  // unchanged status is not sent again.
  if (!needUpdateDeviceStatus(lastStatus_, now)) return {};
  lastStatus_ = now;
  if (auto st = websocket::Conversation().BufferResponse(ch::kSystemStatus, now); !st) {
    LOG_ERROR(Log(), "Failed to BufferResponse {}", st.error());
    return st;
  }
  return {};
}

// Reports the system facts without a session. The conversation's Run is not started on this path,
// so each buffered message needs its own SendResponse. A failed status report is logged and the
// system info is still tried.
core::Status Supervisor::rebootNeededDo() {
  auto& conv = websocket::Conversation();
  conv.SetRouteMap(getDummyRouteMap());
  if (auto st = reportSystemStatus(); !st) {
    LOG_ERROR(Log(), "reportSystemStatus failed {}", st.error());
  } else if (auto sent = conv.SendResponse(); !sent) {
    LOG_ERROR(Log(), "SendResponse for reportSystemStatus failed {}", sent.error());
  }
  auto st = reportSystemInfo();
  if (!st) {
    LOG_ERROR(Log(), "reportSystemInfo failed {}", st.error());
  } else if (auto sent = conv.SendResponse(); !sent) {
    LOG_ERROR(Log(), "SendResponse for reportSystemInfo failed {}", sent.error());
  }
  return st;
}

// One session's workers; the threads refer to the group and the abort token, so all three
// live together and the threads are joined before the rest goes.
struct Supervisor::Session {
  core::WaitGroup workers;
  std::stop_source abort;
  // Declared last so that it is destroyed first: a jthread joins in its destructor, while the
  // group and the abort source still exist.
  std::vector<std::jthread> threads;
};

Supervisor::Supervisor(Options options)
    : opt_(std::move(options)), setup_(std::make_shared<SetupNotification>()) {}
Supervisor::~Supervisor() = default;

// Returns on stop, in a final status, after the reboot-needed report, or when the set-up ends in a
// status other than staged or approved. In the other cases a failed or finished session leads to
// the next round.
void Supervisor::loop(std::stop_token stop) {
  auto& conv = websocket::Conversation();
  for (;;) {
    if (stop.stop_requested()) return;
    if (utils::Flags().Get(utils::DisconnectedMock)) {
      LOG_INFO(Log(), "DisconnectedMock set, don't connect");
      ReportState("not connected: a disconnection is simulated on request");
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    // Read anew in each round, because a handler may have changed the status during the last
    // session.
    const std::string status = utils::GetDeviceStatus();
    if (utils::IsFinalStatus(status)) {
      LOG_INFO(Log(), "deviceStatus go into {}, break", status);
      ReportState(IdleState(status));
      return;
    }
    auto delay = opt_.backoff(failures_);
    LOG_INFO(Log(), "sleep {}", core::Dur(delay));
    // The wait ends early on stop, so a long back-off does not hold up the service.
    if (!core::SleepFor(stop, delay)) return;

    auto info = collectConnectionInfo();
    if (!info) {
      LOG_ERROR(Log(), "collectConnectionInfo failed: {}", info.error());
      ReportState(fmt::format("not connected: collectConnectionInfo failed: {}", info.error()));
      ++failures_;
      continue;
    }
    LOG_INFO(Log(), "connect to server '{}'", info->domain);
    // Shown only when no failure precedes it; during retries the line with the reason for the last
    // failure stays visible.
    if (failures_ == 0) ReportState(fmt::format("connecting to {}", info->domain));
    // Held until the dial is over or given up. Run takes the same lock before it closes the slot,
    // so it cannot do so halfway through this step.
    std::unique_lock connLock(connMu_);
    if (stop.stop_requested()) return;
    // Dial on its own thread so a stop does not wait for a slow handshake. The thread may
    // outlive the supervisor, so it holds only shared state.
    struct DialState {
      std::mutex m;
      // The _any variant is needed for the wait that takes a stop token.
      std::condition_variable_any cv;
      bool done = false;
      core::Result<std::shared_ptr<websocket::ConnectionInterface>> result = nullptr;
    };
    auto state = std::make_shared<DialState>();
    // The captures are evaluated on the loop's thread and there is no this among them, so the
    // detached thread never touches a member of the supervisor.
    std::thread([state, slot = slot_, dial = opt_.dial, id = opt_.deviceId(), info = *info] {
      auto conn = dial(id, info.tenant, info.domain, info.privateKey);
      if (conn) {
        // Run sets closed and reads conn under the same lock. Either it finds this connection and
        // closes it, or this thread sees closed and does so itself; a late handshake leaves no
        // open connection behind.
        std::lock_guard lock(slot->m);
        if (slot->closed) {
          (void)(*conn)->Close();
        } else {
          slot->conn = *conn;
        }
      }
      std::lock_guard lock(state->m);
      // Set after the slot is filled, so once loop goes on with the connection, Run can already
      // reach it.
      state->done = true;
      state->result = std::move(conn);
      state->cv.notify_all();
    }).detach();
    core::Result<std::shared_ptr<websocket::ConnectionInterface>> dialed = nullptr;
    {
      std::unique_lock lk(state->m);
      // False means that the stop came before the dial finished. The return releases connMu_, and
      // the dial thread cleans up through the slot.
      if (!state->cv.wait(lk, stop, [&] { return state->done; })) return;
      dialed = state->result;
    }
    // Released before the session starts; otherwise Run could not get in to close the connection
    // that the session is waiting on.
    connLock.unlock();
    if (!dialed) {
      LOG_WARN(Log(), "create connection failed: {}", dialed.error());
      ReportState(fmt::format("not connected to {}: {}; trying again", info->domain, dialed.error()));
      ++failures_;
      continue;
    }
    LOG_INFO(Log(), "connect to server '{}' success", info->domain);
    conv.Reset();
    conv.SetConn(*dialed);
    // Uses the status read at the top of this round, before the dial.
    if (status == utils::kStatusRebootNeeded) {
      ReportState(fmt::format("connected to {}: reporting the system facts of a fresh installation; the session "
                              "begins at the next start", info->domain));
      (void)rebootNeededDo();
      return;
    }

    auto session = std::make_unique<Session>();
    Session& s = *session;
    // All three are counted before a thread starts, so a worker that finishes at once cannot let
    // Wait through early. The uploader is handed the group for its share.
    s.workers.Add(3);
    s.threads.emplace_back([this, &s] {
      LOG_INFO(Log(), "Report system status start");
      (void)reportSystemInfo();
      // The first status goes out at once, the following ones after each report period until the
      // session is aborted.
      do {
        (void)reportSystemStatus();
      } while (core::SleepFor(s.abort.get_token(), opt_.reportPeriod));
      LOG_INFO(Log(), "Report system status stop");
      s.workers.Done();
    });
    s.threads.emplace_back([&s, &conv] {
      LOG_INFO(Log(), "Conversation start");
      conv.Run();
      // This ties the session to its connection: once Run returns, the reporter, the uploader and
      // the waits in getInitInfo are told to end.
      s.abort.request_stop();
      LOG_INFO(Log(), "Conversation stop");
      s.workers.Done();
    });
    s.threads.emplace_back([this, &s] { activity::RunUploader(s.workers, s.abort.get_token(), opt_.uploader); });

    // A fresh object for each session, so an action left from a failed set-up is not applied to
    // this one. The conversation already runs, as getInitInfo needs it to carry its questions.
    setup_ = std::make_shared<SetupNotification>();
    if (auto st = getInitInfo(s.abort.get_token()); !st) {
      LOG_ERROR(Log(), "getInitInfo failed: {}", st.error());
      ReportState(fmt::format("not connected to {}: getInitInfo failed: {}; trying again", info->domain, st.error()));
      ++failures_;
      (void)conv.Close();
      // The conversation object is used again by the next round, so this session's workers have to
      // be finished with it first.
      s.workers.Wait();
      continue;
    }
    // Reset only after the whole set-up. A server that accepts connections but never answers the
    // questions is still retried with growing delays.
    failures_ = 0;
    // Read again, since the set-up has just asked the server for the current status.
    const std::string current = utils::GetDeviceStatus();
    auto route = sessionRouteMap(current);
    if (current != utils::kStatusStaged && current != utils::kStatusApproved) {
      LOG_INFO(Log(), "deviceStatus go into {}, break", current);
      ReportState(IdleState(current));
      // The session keeps running with the initialisation's routes until its connection ends.
      lingering_ = std::move(session);
      return;
    }
    conv.SetRouteMap(std::move(route));
    std::string kept;
    {
      std::lock_guard lock(setup_->m);
      // From here loop no longer looks at action, so a call still running in the set-up handler
      // closes the connection instead of storing something nobody would read.
      setup_->ready = true;
      kept = std::exchange(setup_->action, {});
    }
    if (!kept.empty()) {
      // The status changed during the set-up: the next session asks for it again and syncs
      // then; this one is closed and could not carry a query.
      LOG_INFO(Log(), "notifyDevice {} from the session set-up applied", kept);
      (void)conv.Close();
    } else {
      if (current == utils::kStatusApproved) (void)opt_.syncService->SyncUser(false);
      utils::Flags().Set({utils::Connected});
      ReportState(fmt::format("connected to {}: {}", info->domain,
                              current == utils::kStatusApproved ? "approved" : "waiting for approval"));
    }
    {
      // The flag promises that messages go out: it falls the moment the conversation stops
      // taking them, and the connection is closed so a reader still waiting on it ends too.
      std::stop_callback notConnected(conv.StopToken(), [&conv] {
        // A stop callback runs at once if the stop was already requested when it is constructed. A
        // conversation that ended just after Connected was set therefore still clears the flag.
        utils::Flags().Unset({utils::Connected});
        (void)conv.Close();
      });
      // Leaving this block destroys the callback, which waits for one still running on another
      // thread, so it cannot act on the next session.
      s.workers.Wait();
    }
    (void)conv.Close();
    utils::Flags().Unset({utils::Connected});
    if (!stop.stop_requested()) ReportState(fmt::format("disconnected from {}; connecting again", info->domain));
  }
}

void Supervisor::Run(std::stop_token stop) {
  LOG_INFO(Log(), "[websocketThreads] start");
  core::WaitGroup group;
  group.Add(1);
  std::jthread loopThread([&] {
    loop(stop);
    group.Done();
  });
  // Run stays here even when loop has returned early, so a lingering session keeps its connection
  // until the stop.
  core::WaitForStop(stop);
  {
    // Available only when no dial is being waited for. After closed is set, a dial that finishes
    // late closes its own connection.
    std::lock_guard connLock(connMu_);
    std::lock_guard lock(slot_->m);
    slot_->closed = true;
    if (slot_->conn) (void)slot_->conn->Close();
  }
  // After this loop no longer writes lingering_, so it can be released without a lock.
  group.Wait();
  // Its conversation ended with the close above; the other workers follow its abort token.
  lingering_.reset();
  LOG_INFO(Log(), "[websocketThreads] stopped");
}

void startWebsocketThreads(std::stop_token stop) {
  Supervisor s(Supervisor::DefaultOptions());
  s.Run(stop);
}

SyncThreadOptions DefaultSyncThreadOptions() {
  SyncThreadOptions o;
  o.syncService = std::make_shared<handler::AgentSyncService>();
  long long period = utils::GetIntConfig("2way_sync_period", 43200);
  // The default is 43200 seconds, twelve hours, and also replaces values below 5.
  o.period = std::chrono::seconds(period < 5 ? 43200 : period);
  return o;
}

void startSyncThread(std::stop_token stop, SyncThreadOptions o) {
  LOG_INFO(Log(), "[syncThread] start");
  // The period counts from the start of the thread, so the first periodic sync comes a full period
  // later; the sync at the start of a session is made by loop.
  auto lastSync = o.now();
  LOG_INFO(Log(), "Sync period: {}", core::Dur(o.period));
  while (core::SleepFor(stop, o.tick)) {
    auto now = o.now();
    // Checked at each tick, so a sync can be late by up to one tick. With a period of 60 seconds
    // and a tick of 25, it runs at 75 and next at 150.
    if (now - lastSync >= o.period && utils::Flags().Get(utils::DeviceStatusReady) &&
        utils::GetDeviceStatus() == utils::kStatusApproved) {
      (void)o.syncService->SyncUser(true);
      // Moves only when a sync was made. If the period runs out while the device is not approved,
      // the sync follows at the first tick after approval.
      lastSync = now;
    }
    if (utils::Flags().Get(utils::Connected) && logger::NeedReport()) {
      LOG_INFO(Log(), "!!!!!!!! really send log report once");
      if (auto dir = utils::GetDataFolder("log")) {
        // Each log file becomes a message of its own, buffered for the running conversation, which
        // is why Connected is required above.
        for (const auto& [file, lines] : logger::CollectLogs(*dir)) {
          protocol::DeviceLogMessage msg;
          msg.File = file;
          msg.Logs = lines;
          (void)websocket::Conversation().BufferResponse(ch::kDeviceLog, msg);
        }
      }
      logger::SetLastErrorSent(std::chrono::system_clock::now());
    }
  }
  LOG_INFO(Log(), "[syncThread] stopped");
}

}  // namespace service
