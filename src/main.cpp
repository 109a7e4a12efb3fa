// Program entry: builds the service and runs it until the stop request.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "logger/logger.hpp"
#include "platform/file_protection.hpp"
#include "platform/memory_pages.hpp"
#include "platform/service_host.hpp"
#include "service/service.hpp"

namespace {

constexpr const char* kHelp =
    "orbix-agent: the identity agent of this device, a system service. It keeps a signed session to the\n"
    "cloud directory, keeps the device's local accounts in step with the directory's users, and serves\n"
    "the sign-in client on a local pipe, where a user's password is proved without crossing it.\n"
    "\n"
    "It is run by the system's service manager; started by hand (as root, on an enrolled device) it runs\n"
    "the same way in the foreground until interrupted with Ctrl+C. It takes no other arguments.\n"
    "Its settings and state are files in its data folder (orbix-enroll lays it out), its log is\n"
    "log/service.log there, and orbix-status tells how it is doing.\n";

bool helpAsked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (helpAsked(argc, argv)) {
    std::fputs(kHelp, stdout);
    return 0;
  }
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
