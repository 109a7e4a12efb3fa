/*
 * Applies an account update as separate calls, recording each part's outcome so that later parts
 * still run.
 */
#include "platform/accounts.hpp"

namespace platform {

AccountUpdateResult IAccounts::UpdateAccount(std::string_view name, const AccountUpdate& update) {
  AccountUpdateResult r;
  if (update.fullName) r.fullName = SetFullName(name, *update.fullName);
  if (update.move) {
    // An outcome of kNotMember is no error, so the join still follows.
    if (auto left = DeleteGroupMember(update.move->leave, update.move->member); !left) {
      r.leave = core::Fail(left.error());
    } else if (auto joined = AddGroupMember(update.move->join, update.move->member); !joined) {
      r.join = core::Fail(joined.error());
    }
  }
  if (update.disabled) r.disabled = SetAccountDisabled(name, *update.disabled);
  return r;
}

}  // namespace platform
