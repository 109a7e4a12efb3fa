#pragma once
// Command-line parsing shared by the tools: a bad command line ends with one documented exit
// code and CLI11's message naming the bad option or value, never with CLI11's own numbers.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <vector>

namespace cli {

// The exit code of every tool for a command line it refuses (the usage code of sysexits.h).
inline constexpr int kExitUsage = 64;

namespace detail {
inline std::vector<const CLI::App*>& commandsWanted() {
  static std::vector<const CLI::App*> apps;
  return apps;
}
}  // namespace detail

// app takes exactly one of its subcommands. CLI11's own requirement reports an unknown word as a
// missing subcommand; this way the word is refused by name, and Parse asks for the subcommand.
inline void RequireSubcommand(CLI::App& app) {
  app.require_subcommand(0, 1);
  detail::commandsWanted().push_back(&app);
}

// Parses the command line. Returns -1 when the tool goes on, otherwise the code to exit with:
// 0 after --help, kExitUsage after a refused command line (the message is on standard error).
inline int Parse(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : kExitUsage;
  }
  for (const CLI::App* wanting : detail::commandsWanted()) {
    if ((wanting == &app || wanting->parsed()) && wanting->get_subcommands().empty()) {
      std::fprintf(stderr, "%s: a command is required\nRun with --help for more information.\n",
                   wanting->get_display_name().c_str());
      return kExitUsage;
    }
  }
  return -1;
}

}  // namespace cli
