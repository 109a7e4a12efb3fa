#include "service/service.hpp"

#include <filesystem>

#include "core/stop.hpp"
#include "logger/logger.hpp"
#include "logger/stderr_file.hpp"
#include "platform/file_protection.hpp"
#include "platform/service_notify.hpp"
#include "service/log.hpp"
#include "service/state.hpp"
#include "utils/version.hpp"
#include "utils/data_folder.hpp"
#include "utils/device_status.hpp"
#include "utils/files.hpp"
#include "utils/service_stop.hpp"

namespace service {

platform::ServiceConfig LoadServiceConfig() {
  return {std::string(utils::kServiceName), std::string(utils::kServiceDisplayName), std::string(utils::kServiceDisplayName)};
}

Program::~Program() {
  // Threads that outlived Stop's limit are abandoned, as the process is ending anyway.
  const bool finished = group_.Count() == 0 && startup_.Count() == 0;
  std::lock_guard lock(threadsMu_);
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (finished) {
      t.join();
    } else {
      t.detach();
    }
  }
  if (body_.joinable()) {
    if (finished) {
      body_.join();
    } else {
      body_.detach();
    }
  }
}

core::Status Program::Start() {
  startup_.Add(1);
  body_ = std::jthread([this](std::stop_token st) {
    run(st);
    bodyDone_ = true;
  });
  return {};
}

void Program::startThread(const std::function<void(std::stop_token)>& fn) {
  group_.Add(1);
  std::lock_guard lock(threadsMu_);
  threads_.emplace_back([this, fn] {
    if (fn) fn(utils::ServiceStopToken());
    group_.Done();
  });
}

Program::Next Program::startup() {
  // A start that cannot go on settles idle: ready for the service manager (so it is not started
  // again and again), with the reason as its state. kIdleBare: no data folder to write in.
  const auto idle = [](const std::string& why, Next next = Next::kIdle) {
    ReportState("idle: " + why);
    return next;
  };
  ReportState("starting");
  auto d = utils::GetDataFolder();
  if (!d) {
    LOG_ERROR(Log(), "GetDataFolder failed ({})", d.error());
    return idle(fmt::format("GetDataFolder failed ({})", d.error()), Next::kIdleBare);
  }
  // Said once, in the words an administrator acts on, instead of the failures of each step below.
  if (std::error_code ec; !std::filesystem::is_directory(*d, ec)) {
    const std::string why = fmt::format(
        "the data folder {} is missing (the device is not enrolled): run orbix-enroll, then restart the agent",
        d->string());
    LOG_ERROR(Log(), "{}", why);
    return idle(why, Next::kIdleBare);
  }
  // Nothing in the data folder is trusted until no other local user can have planted or changed
  // it; an installation made by an earlier version may also have left files readable by them.
  auto repaired = platform::ProtectDataFolder(*d, false);
  if (!repaired) {
    LOG_ERROR(Log(), "The data folder is not safe to use ({})", repaired.error());
    // Nothing is written into a folder that is not safe, the status snapshot included.
    return idle(fmt::format("the data folder is not safe to use ({})", repaired.error()), Next::kIdleBare);
  }
  if (auto st = utils::NarrowToOwner(*d); !st) {
    LOG_ERROR(Log(), "Failed to narrow the data folder to its owner: {}", st.error());
  }
  if (auto st = utils::SetFilePermForCredProvider(*d / "log", 0700); !st) {
    LOG_ERROR(Log(), "Failed to change log folder to proper permission: {}", st.error());
  }
  auto initStdErr = steps_.initStdErrFile ? steps_.initStdErrFile : logger::InitStdErrFile;
  if (auto st = initStdErr(*d / "log" / "stderr.txt"); !st) {
    LOG_ERROR(Log(), "InitStdErrFile failed ({})", st.error());
    return idle(fmt::format("InitStdErrFile failed ({})", st.error()), Next::kIdleBare);
  }
  logger::ResetLogPathAndLogLevel((*d / "log" / "service.log").string(), (*d / "component.debug").string());
  LOG_INFO(Log(), "====== Start service: {} ======", utils::kAgentVersion);
  for (const auto& repair : *repaired) LOG_WARN(Log(), "data folder: {}", repair);

  std::error_code ec;
  std::filesystem::remove_all(*d / "installers", ec);

  // A stop request ends the start-up before the next step; the step in progress completes.
  const auto stopped = [] { return utils::IsServiceAborted(); };
  if (stopped()) return Next::kEnd;
  if (steps_.updateConfig) {
    if (auto st = steps_.updateConfig(); !st) {
      LOG_ERROR(Log(), "updater.ConfigUpdater failed");
      return idle(fmt::format("updater.ConfigUpdater failed ({})", st.error()));
    }
  }
  if (stopped()) return Next::kEnd;
  if (steps_.checkDeviceSignature) {
    auto changed = steps_.checkDeviceSignature();
    if (!changed) {
      LOG_ERROR(Log(), "checkDeviceSignature failed ({})", changed.error());
      return idle(fmt::format("checkDeviceSignature failed ({})", changed.error()));
    }
    if (*changed) {
      if (auto st = utils::SetDeviceStatus(utils::kStatusSignatureChanged); !st) {
        LOG_ERROR(Log(), "SetDeviceStatus failed ({})", st.error());
      }
      if (steps_.doQuit) steps_.doQuit();
      ReportState(IdleState(utils::kStatusSignatureChanged));
      return Next::kIdle;
    }
  }
  if (stopped()) return Next::kEnd;
  if (auto st = utils::ReloadDeviceStatus(); !st) {
    LOG_ERROR(Log(), "ReloadDeviceStatus failed ({})", st.error());
    return idle(fmt::format("ReloadDeviceStatus failed ({})", st.error()));
  }
  const std::string status = utils::GetDeviceStatus();
  LOG_INFO(Log(), "Service start with status '{}'", status);

  core::Status written;
  if (status == utils::kStatusNewlyInstalled) {
    written = utils::SetDeviceStatus(utils::kStatusRebootNeeded);
  } else if (status == utils::kStatusRebootNeeded) {
    written = utils::SetDeviceStatus(utils::kStatusInit);
  }
  if (!written) {
    LOG_ERROR(Log(), "SetDeviceStatus failed ({})", written.error());
    return idle(fmt::format("SetDeviceStatus failed ({})", written.error()));
  }
  // A final status: stay running, serve nothing, and answer the stop request.
  if (utils::IsFinalStatus(status)) {
    ReportState(IdleState(status));
    return Next::kIdle;
  }
  if (stopped()) return Next::kEnd;
  // The keys live in locked pages only: without them the approval could never be applied.
  if (steps_.checkLockedMemory) {
    if (auto st = steps_.checkLockedMemory(); !st) {
      const std::string why = fmt::format(
          "memory cannot be locked ({}): the agent keeps its keys in locked memory only; grant it the capability "
          "CAP_IPC_LOCK (in a container: systemd-nspawn --capability=CAP_IPC_LOCK, docker run --cap-add IPC_LOCK, "
          "LXC lxc.cap.keep) or a locked-memory limit (LimitMEMLOCK=) of at least 1 MiB, then restart the agent",
          st.error());
      LOG_ERROR(Log(), "{}", why);
      return idle(why);
    }
  }
  if (stopped()) return Next::kEnd;
  if (steps_.initRandomDb) {
    if (auto st = steps_.initRandomDb(); !st) {
      LOG_ERROR(Log(), "Unable to init random db ({})", st.error());
      return idle(fmt::format("Unable to init random db ({})", st.error()));
    }
  }
  if (stopped()) return Next::kEnd;
  if (steps_.initActivityDb) {
    if (auto st = steps_.initActivityDb(); !st) {
      LOG_ERROR(Log(), "Unable to init activity db ({})", st.error());
      return idle(fmt::format("Unable to init activity db ({})", st.error()));
    }
  }
  if (stopped()) return Next::kEnd;
  if (steps_.updateIfAgentUpgraded) steps_.updateIfAgentUpgraded();
  if (stopped()) return Next::kEnd;
  return Next::kThreads;
}

void Program::run(std::stop_token) {
  const Next next = startup();
  if ((next == Next::kIdle || next == Next::kThreads) && steps_.statusThread) startThread(steps_.statusThread);
  if (next == Next::kThreads) {
    startThread(steps_.ipcThread);
    startThread(steps_.websocketThread);
    startThread(steps_.syncThread);
  }
  // The threads are in the group before Stop stops waiting for the start-up.
  startup_.Done();
  // Settled idle (a final status, or a start that cannot go on): ready as it is, until stopped.
  if (next == Next::kIdle || next == Next::kIdleBare) {
    platform::NotifyReady();
    core::WaitForStop(utils::ServiceStopToken());
  }
  if (next == Next::kThreads) group_.Wait();
}

core::Status Program::Stop() {
  LOG_INFO(Log(), "Service stopping ...");
  platform::NotifyStopping();
  ReportState("stopping");
  utils::FireServiceStop();
  // A start-up step in progress (a state file being written) completes first, within the limit.
  const auto deadline = std::chrono::steady_clock::now() + stopLimit_;
  const bool started = startup_.WaitFor(stopLimit_);
  const auto left = std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
  if (!started || !group_.WaitFor(left)) {
    LOG_WARN(Log(), "stopping service timeout");
  }
  // The process ends when Stop returns, so the last save happens here rather than in the body.
  if (steps_.saveHeldActivity) steps_.saveHeldActivity();
  LOG_INFO(Log(), "====== Stop service: {} ======", utils::kAgentVersion);
  if (utils::GetDeviceStatus() == utils::kStatusRebootNeeded) {
    (void)utils::SetDeviceStatus(utils::kStatusInit);
  }
  return {};
}

}  // namespace service
