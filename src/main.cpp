// Program entry: builds the service and runs it until the stop request.
#include <cstdlib>

#include "logger/logger.hpp"
#include "platform/file_protection.hpp"
#include "platform/memory_pages.hpp"
#include "platform/service_host.hpp"
#include "service/service.hpp"

int main() {
  // Everything the agent creates is open to its owner only; grants to other accounts are explicit.
  platform::RestrictNewFileModes();
  platform::BlockStopSignals();
  platform::IgnoreWriteSignals();
  static logger::CLogger& log = logger::NewWithPath("", "");
  // No core dump of a process that holds keys, and no other process of the same user attaches.
  if (auto st = platform::ExcludeProcessFromDumps(); !st) LOG_ERROR(log, "{}", st.error());
  const auto config = service::LoadServiceConfig();
  auto program = std::make_unique<service::Program>(service::DefaultSteps());
  auto st = platform::RunService(config, [&] { return program->Start(); }, [&] { return program->Stop(); });
  if (!st) LOG_ERROR(log, "{}", st.error());
  // Threads that did not finish within the stop limit are abandoned with the process (no static
  // destructors run under them; nothing registers quick-exit handlers, and MinGW has no quick_exit).
  std::fflush(nullptr);
  std::_Exit(0);
}
