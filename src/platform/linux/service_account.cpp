#include "platform/service_account.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/accounts.hpp"
#include "platform/linux/accounts_linux.hpp"

namespace platform {

core::Result<ServiceAccountOutcome> EnsureServiceAccount(std::string_view name) {
  const char* env = std::getenv("ORBIX_ACCOUNTS_ROOT");
  const std::filesystem::path root = env != nullptr && *env != '\0' ? env : "/";
  const bool machine = root == "/";
  ServiceAccountOutcome outcome;
  outcome.where = machine ? std::string("the machine's account files (/etc/passwd)") : root.string();
  auto accounts = NewSystemAccounts(AccountsOptions{machine ? "" : root, std::chrono::seconds(30)});
  auto existing = accounts->GetAccount(name);
  // The service account is a system account, which the account platform keeps out of the
  // directory's reach: that answer means it is there.
  const bool present = existing ? existing->has_value() : core::Is(existing.error(), kErrSystemAccount);
  if (!existing && !present) return core::Fail(core::Errorf("accounts in {}: {}", outcome.where, existing.error()));
  if (present) return outcome;
  std::filesystem::path useradd = "/usr/sbin/useradd";
  if (!std::filesystem::exists(useradd)) useradd = "/sbin/useradd";
  std::vector<std::string> args;
  if (!machine) args = {"--prefix", root.string()};
  // A Debian system account, as adduser --system makes one: no home folder at all.
  for (const char* a : {"--system", "--no-create-home", "--home-dir", "/nonexistent", "--user-group", "--shell",
                        "/usr/sbin/nologin", "--comment", "Orbix identity agent service", "--"}) {
    args.emplace_back(a);
  }
  args.emplace_back(name);
  auto run = RunTool(useradd, args, std::chrono::seconds(30));
  if (!run) return core::Fail(core::Errorf("useradd: {}", run.error()));
  if (run->exitCode != 0) return core::Fail(core::Errorf("useradd exited with {}: {}", run->exitCode, run->output));
  outcome.created = true;
  return outcome;
}

std::string ServiceAccountHelp(std::string_view name) {
  return "Without ORBIX_ACCOUNTS_ROOT the service account " + std::string(name) +
         " is created, when missing, in this machine's own\naccount files (/etc/passwd, /etc/group, /etc/shadow); "
         "with it, in that moved accounts root only.";
}

}  // namespace platform
