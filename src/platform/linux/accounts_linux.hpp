#pragma once
// The Linux form of the machine's accounts: account files under a root that tests can move,
// the shadow tools run with a time limit, the session manager's listing, and login.defs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/accounts.hpp"

namespace platform {

struct AccountsOptions {
  // Root of the account files ("" or "/" for the machine's own). A moved root is handed to
  // the account tools as their prefix, and its sessions come from its own session records.
  std::filesystem::path root;
  // Hard limit for one run of an account tool; the tool is killed when it passes.
  std::chrono::milliseconds toolLimit{30000};
  // The process table: "" is /proc for the machine's own accounts and ROOT/proc for a moved
  // root, whose processes are only those a test links there.
  std::filesystem::path procfs;
  // How long a rename waits for the processes of the (signed-out) account to end, and how
  // long the processes that still carry a group the account left get to end before they are
  // killed. A stop request ends either wait at once.
  std::chrono::milliseconds processWait{10000};
  std::stop_token stop;
};

// The options for the machine's accounts: the root is $ORBIX_ACCOUNTS_ROOT when set.
AccountsOptions SystemAccountsOptions();
std::unique_ptr<IAccounts> NewSystemAccounts(const AccountsOptions& options);

// Whether text may be handed to an account tool as a name: not empty, not "." or "..", no
// leading '-' (it would read as an option), no control characters, none of ':' ',' '/' '\'.
bool IsSafeAccountName(std::string_view name);

// The range of ordinary login account ids from a login.defs text (UID_MIN, UID_MAX); values
// that are missing or unreadable keep the defaults 1000 and 60000.
struct LoginIdRange {
  long long min = 1000;
  long long max = 60000;
};
LoginIdRange ParseLoginDefs(std::string_view text);

// Sessions from the plain listing of the session manager ("ID UID USER ..." per line).
std::vector<AccountSession> ParseSessionList(std::string_view text);

// Runs a program (absolute path) with an argument vector, no shell, a fixed minimal
// environment and a hard time limit. The result is the exit code with what the program wrote
// to its output and error streams; a program that overruns the limit is killed and fails.
struct ToolRun {
  int exitCode = 0;
  std::string output;
};
core::Result<ToolRun> RunTool(const std::filesystem::path& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds limit);

// Programs RunTool has started in this process, for benchmarks and tests that check that
// nothing was run.
std::uint64_t ToolRunsStarted();

}  // namespace platform
