// orbix-status: one screen for the machine's administrator on how the identity agent and its
// link to the directory are doing. It reads only the agent's data folder (the status snapshot
// the agent keeps, the configuration store, the service log), never a secret.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <string>

#include "cli/parse.hpp"
#include "status/report.hpp"
#include "utils/data_folder.hpp"

namespace {

#ifdef _WIN32
constexpr const char* kDataFolderHelp = "%ProgramData%\\Brennock\\OrbixIdentityAgent; ORBIX_PROGRAMDATA moves it";
#else
constexpr const char* kDataFolderHelp = "$PROGRAMDATA/Brennock/OrbixIdentityAgent, PROGRAMDATA defaulting to /var/lib";
#endif

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Shows how the identity agent and its link to the directory are doing."};
  std::string dataDir;
  app.add_option("--data-dir", dataDir, std::string("the agent's data folder (default: ") + kDataFolderHelp + ")");
  bool json = false;
  app.add_flag("--json", json, "print the same fields as one JSON object, for scripts");
  std::size_t errors = 5;
  app.add_option("--errors", errors, "how many of the service log's last error lines to show")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{0}, std::size_t{1000}));
  app.footer(
      "Run as root: the data folder is the agent's own.\n"
      "Exit codes: 0 healthy, 1 degraded (agent not running, no cloud session, databases not ready, device not\n"
      "approved, data folder unreadable), 2 device removed, duplicated or its hardware signature changed,\n"
      "64 bad command line.");
  if (int rc = cli::Parse(app, argc, argv); rc >= 0) return rc;

  std::filesystem::path d = dataDir;
  if (d.empty()) {
    auto found = utils::GetDataFolder();
    if (!found) {
      std::fprintf(stderr, "orbix-status: %s\n", found.error().Message().c_str());
      return statustool::kDegraded;
    }
    d = *found;
  }
  const auto findings = statustool::Gather(d, std::chrono::system_clock::now(), errors);
  const auto verdict = statustool::Judge(findings);
  const std::string out = json ? statustool::RenderJson(findings, verdict) : statustool::RenderText(findings, verdict);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return verdict.exitCode;
}
