#include <memory>

#include "core/stop.hpp"
#include "crypto/keys.hpp"
#include "crypto/locked_memory.hpp"
#include "db/databases.hpp"
#include "platform/service_notify.hpp"
#include "service/log.hpp"
#include "service/state.hpp"
#include "service/status_snapshot.hpp"
#include "service/service.hpp"
#include "activity/journal.hpp"
#include "ipc/pipe_thread.hpp"
#include "service/startup_checks.hpp"
#include "service/supervisor.hpp"
#include "utils/version.hpp"
#include "quit_manager/quit_manager.hpp"
#include "system/manager.hpp"
#include "updater/updater.hpp"

namespace service {
namespace {

// The derived device key takes the system volume's UUID from the system facts.
struct SystemVolumeUuid : crypto::ISystemVolumeUuid {
  core::Result<std::string> GetSystemVolumeUuid() override { return sysfacts::GetSystemVolumeUuid(); }
};

}  // namespace

// Binds each start-up step and thread to the component that provides it.
Steps DefaultSteps() {
  crypto::SetSystemVolumeUuid(std::make_shared<SystemVolumeUuid>());
  Steps s;
  s.updateConfig = [] {
    updater::ConfigUpdater u;
    return updater::Update(u);
  };
  s.checkDeviceSignature = [] { return checkDeviceSignature(); };
  s.doQuit = [] { quit_manager::DoQuit(); };
  s.initRandomDb = [] { return db::RandomDb().Init(); };
  s.initActivityDb = [] { return db::ActivityDb().Init(); };
  s.updateIfAgentUpgraded = [] { activity::UpdateIfAgentUpgraded(utils::kAgentVersion); };
  s.checkLockedMemory = []() -> core::Status {
    auto page = crypto::Pool().Acquire();
    if (!page) return core::Fail(page.error());
    crypto::Pool().Release(*page);
    return core::Ok();
  };
  s.ipcThread = [](std::stop_token st) {
    ipc::PipeThreadOptions options;
    // Ready once a sign-in client can connect; without the pipe the service is not.
    options.listening = [](const core::Status& listening) {
      if (listening) {
        RecordSignInPipe("serving");
        platform::NotifyReady();
      } else {
        RecordSignInPipe(fmt::format("not serving (create ipc server failed: {})", listening.error()));
        ReportState(fmt::format("not serving sign-ins: create ipc server failed ({})", listening.error()));
      }
    };
    ipc::RunPipeThread(st, ipc::DefaultServices(), std::move(options));
  };
  s.websocketThread = [](std::stop_token st) { startWebsocketThreads(st); };
  s.syncThread = [](std::stop_token st) { startSyncThread(st, DefaultSyncThreadOptions()); };
  s.statusThread = RunStatusWriter;
  s.saveHeldActivity = [] {
    if (activity::HeldRecordCount() == 0) return;
    if (auto st = activity::SaveHeldRecords(); !st) {
      LOG_ERROR(Log(), "{} activity records lost at stop: {}", activity::HeldRecordCount(), st.error());
    }
  };
  return s;
}

}  // namespace service
