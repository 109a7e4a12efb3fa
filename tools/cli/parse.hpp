#pragma once
// Command-line parsing shared by the tools: a bad command line ends with one documented exit
// code and CLI11's message naming the bad option or value, never with CLI11's own numbers.
#include <CLI/CLI.hpp>

namespace cli {

// The exit code of every tool for a command line it refuses (the usage code of sysexits.h).
inline constexpr int kExitUsage = 64;

// Parses the command line. Returns -1 when the tool goes on, otherwise the code to exit with:
// 0 after --help, kExitUsage after a refused command line (the message is on standard error).
inline int Parse(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : kExitUsage;
  }
  return -1;
}

}  // namespace cli
