#pragma once
// Runs the command-line client as a child process, no shell, with a hard time limit: its exit
// code and what it wrote to its output and error streams. A program that overruns the limit
// is killed and the run fails.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"

#ifdef _WIN32
#include "fakes/windows_run.hpp"
#include "platform/windows/command_line.hpp"
#else
#include "platform/linux/accounts_linux.hpp"
#endif

namespace credclient_test {

struct ToolRun {
  int exitCode = -1;
  std::string output;
};

#ifdef _WIN32
inline core::Result<ToolRun> RunTool(const std::filesystem::path& program, const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = fakes::RunCommandLine(platform::win::CommandLine(argv), {}, limit);
  if (!run) return core::Fail(core::Wrapf(run.error(), "{}: {}", program.string(), run.error()));
  return ToolRun{run->exitCode, run->output};
}
#else
inline core::Result<ToolRun> RunTool(const std::filesystem::path& program, const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit) {
  auto run = platform::RunTool(program, args, limit);
  if (!run) return core::Fail(run.error());
  return ToolRun{run->exitCode, run->output};
}
#endif

}  // namespace credclient_test
