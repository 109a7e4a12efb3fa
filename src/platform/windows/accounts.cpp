#include "platform/accounts.hpp"

namespace platform {
namespace {

const core::Error kNotAvailable{"local accounts: not available in this build yet"};

// Every call fails the same honest way until the account calls of Windows are wired.
class UnavailableAccounts : public IAccounts {
 public:
  core::Result<std::vector<std::string>> ListAccounts() override { return core::Fail(kNotAvailable); }
  core::Result<std::optional<AccountDetails>> GetAccount(std::string_view) override { return core::Fail(kNotAvailable); }
  core::Status SetAccountDisabled(std::string_view, bool) override { return core::Fail(kNotAvailable); }
  core::Status SetFullName(std::string_view, std::string_view) override { return core::Fail(kNotAvailable); }
  core::Result<RenameResult> RenameAccount(std::string_view, std::string_view) override { return core::Fail(kNotAvailable); }
  core::Result<std::vector<std::string>> LocalGroupsOf(std::string_view) override { return core::Fail(kNotAvailable); }
  core::Result<MemberChange> AddGroupMember(std::string_view, std::string_view) override { return core::Fail(kNotAvailable); }
  core::Result<MemberChange> DeleteGroupMember(std::string_view, std::string_view) override {
    return core::Fail(kNotAvailable);
  }
  core::Result<std::vector<AccountSession>> ListSessions() override { return core::Fail(kNotAvailable); }
  core::Status EndSession(const AccountSession&) override { return core::Fail(kNotAvailable); }
  core::Result<std::string> ComputerName() override { return core::Fail(kNotAvailable); }
  core::Result<std::string> AdminsGroupName() override { return core::Fail(kNotAvailable); }
  core::Result<std::string> UsersGroupName() override { return core::Fail(kNotAvailable); }
};

}  // namespace

std::unique_ptr<IAccounts> NewSystemAccounts(std::stop_token) { return std::make_unique<UnavailableAccounts>(); }

}  // namespace platform
