/*
 * Keeps accounts, groups and sessions in plain vectors and answers the account platform's calls
 * from them. Each platform call takes mu_, passes through failure(), which counts it and may
 * return a planned error, and only then looks at the data. Groups and sessions refer to accounts
 * by id, so a rename leaves them intact, while nested groups are held by name. The helpers expect
 * mu_ to be held already; since the mutex is not recursive, a public method must not call another
 * one. ScopedFakeUsers puts a fake behind the user package and takes it away again.
 */
#include "fakes/fake_accounts.hpp"

#include <algorithm>
#include <stdexcept>

#include "user/names.hpp"
#include "user/user.hpp"

namespace fakes {

namespace {

core::Error statusError(int status) { return core::Errorf("{}", status); }

}  // namespace

// The body runs after every member has its initial value, so both names are ready although they
// are declared after groups_.
FakeAccounts::FakeAccounts() {
  groups_.push_back(Group{adminsGroup_, {}, {}});
  groups_.push_back(Group{usersGroup_, {}, {}});
}

// --- setting up ---

void FakeAccounts::AddAccount(std::string name, std::string fullName, bool disabled) {
  std::lock_guard lock(mu_);
  // A mistake in a test's set-up throws instead of returning an error, so it can't pass for an
  // outcome of the code under test.
  if (findAccount(name) != nullptr) throw std::logic_error("fake account exists: " + name);
  // Ids count up from 1 and are not reused, which leaves 0 free to mean no account or no user.
  accounts_.push_back(Account{nextId_++, std::move(name), std::move(fullName), disabled});
}

void FakeAccounts::AddBuiltinAdministrator(std::string name, bool disabled) {
  std::lock_guard lock(mu_);
  if (findAccount(name) != nullptr) throw std::logic_error("fake account exists: " + name);
  // One at most, because BuiltinAdministrator and SetBuiltinAdministratorDisabled stop at the
  // first one they find.
  for (const auto& a : accounts_) {
    if (a.builtinAdmin) throw std::logic_error("a fake built-in administrator exists: " + a.name);
  }
  accounts_.push_back(Account{nextId_++, std::move(name), "Built-in account for administering the computer", disabled, true});
  // The group is found because the constructor creates it and LocaliseGroups changes its name
  // together with adminsGroup_.
  findGroup(adminsGroup_)->accounts.push_back(accounts_.back().id);
}

void FakeAccounts::AddGroup(std::string group) {
  std::lock_guard lock(mu_);
  if (findGroup(group) != nullptr) throw std::logic_error("fake group exists: " + group);
  groups_.push_back(Group{std::move(group), {}, {}});
}

void FakeAccounts::AddToGroup(std::string_view group, std::string_view member) {
  std::lock_guard lock(mu_);
  Group* g = findGroup(group);
  if (g == nullptr) throw std::logic_error("no fake group " + std::string(group));
  // Accounts are tried first, so when an account and a group share a name, the account is the one
  // added.
  if (const Account* a = findAccount(member)) {
    if (std::find(g->accounts.begin(), g->accounts.end(), a->id) == g->accounts.end()) g->accounts.push_back(a->id);
    return;
  }
  const Group* nested = findGroup(member);
  if (nested == nullptr) throw std::logic_error("no fake account or group " + std::string(member));
  // Stores the group's own spelling, not the caller's: LocaliseGroups compares nested names
  // exactly and would miss another spelling.
  g->groups.push_back(nested->name);
}

std::string FakeAccounts::SignIn(std::string_view name) {
  std::lock_guard lock(mu_);
  int account = 0;
  if (!name.empty()) {
    const Account* a = findAccount(name);
    if (a == nullptr) throw std::logic_error("no fake account " + std::string(name));
    account = a->id;
  }
  // The session keeps the account's id, so after a rename it is listed under the new name. A
  // session without a user keeps 0.
  sessions_.push_back(Session{std::to_string(nextSession_++), account});
  return sessions_.back().id;
}

void FakeAccounts::SetComputerName(std::string name) {
  std::lock_guard lock(mu_);
  computer_ = std::move(name);
}

void FakeAccounts::LocaliseGroups(std::string admins, std::string users) {
  std::lock_guard lock(mu_);
  // A group's name lives in three places: the group itself, the lists of groups that nest it, and
  // the remembered built-in name. All three must change together, or nested membership is lost.
  // The remembered name changes last, because the loop compares against it.
  auto rename = [&](std::string& current, std::string next) {
    for (auto& g : groups_) {
      if (g.name == current) g.name = next;
      for (auto& nested : g.groups) {
        if (nested == current) nested = next;
      }
    }
    current = std::move(next);
  };
  rename(adminsGroup_, std::move(admins));
  rename(usersGroup_, std::move(users));
}

void FakeAccounts::FailOn(Op op, core::Error err, std::string name) {
  std::lock_guard lock(mu_);
  failures_.push_back(Failure{op, std::move(err), std::move(name)});
}

void FakeAccounts::ClearFailures() {
  std::lock_guard lock(mu_);
  // The counts in calls_ stay as they are; only the planned errors go.
  failures_.clear();
}

// --- looking ---

bool FakeAccounts::Exists(std::string_view name) const {
  // The looking methods read the data directly: they add nothing to Calls, planned failures don't
  // touch them, and they see the built-in administrator too.
  std::lock_guard lock(mu_);
  return findAccount(name) != nullptr;
}

bool FakeAccounts::Disabled(std::string_view name) const {
  std::lock_guard lock(mu_);
  const Account* a = findAccount(name);
  // An unknown name throws, as false would read as an enabled account.
  if (a == nullptr) throw std::logic_error("no fake account " + std::string(name));
  return a->disabled;
}

std::string FakeAccounts::FullName(std::string_view name) const {
  std::lock_guard lock(mu_);
  const Account* a = findAccount(name);
  if (a == nullptr) throw std::logic_error("no fake account " + std::string(name));
  return a->fullName;
}

bool FakeAccounts::IsMember(std::string_view group, std::string_view member) const {
  std::lock_guard lock(mu_);
  const Group* g = findGroup(group);
  if (g == nullptr) return false;
  if (const Account* a = findAccount(member)) {
    return std::find(g->accounts.begin(), g->accounts.end(), a->id) != g->accounts.end();
  }
  // Reached only when no account has the name. Groups inside nested groups are not searched,
  // unlike in LocalGroupsOf.
  return std::any_of(g->groups.begin(), g->groups.end(),
                     [&](const std::string& n) { return user::SameUsername(n, member); });
}

std::vector<std::string> FakeAccounts::Names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& a : accounts_) names.push_back(a.name);
  return names;
}

int FakeAccounts::AccountId(std::string_view name) const {
  std::lock_guard lock(mu_);
  const Account* a = findAccount(name);
  return a == nullptr ? 0 : a->id;
}

bool FakeAccounts::HasSession(std::string_view name) const {
  std::lock_guard lock(mu_);
  const Account* a = findAccount(name);
  if (a == nullptr) return false;
  // Sessions without a user hold 0, which is no account's id, so they match nobody.
  return std::any_of(sessions_.begin(), sessions_.end(), [&](const Session& s) { return s.account == a->id; });
}

std::vector<std::string> FakeAccounts::SignedOut() const {
  std::lock_guard lock(mu_);
  return signedOut_;
}

std::vector<std::pair<std::string, std::string>> FakeAccounts::Renames() const {
  std::lock_guard lock(mu_);
  return renames_;
}

int FakeAccounts::Calls(Op op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

// --- helpers (mu_ held) ---

std::optional<core::Error> FakeAccounts::failure(Op op, std::string_view name) {
  // Counted before any check, so Calls includes calls that fail or are refused.
  ++calls_[op];
  for (const auto& f : failures_) {
    // The first match in the order of FailOn wins, so an earlier failure without a name hides a
    // later one for a certain name. Group changes pass the group here, not the member, and a
    // rename passes the old name.
    if (f.op == op && (f.name.empty() || user::SameUsername(f.name, name))) return f.err;
  }
  return std::nullopt;
}

// The pointer leads into accounts_: adding an account may move the elements, so use it only under
// the same lock and before any push_back.
FakeAccounts::Account* FakeAccounts::findAccount(std::string_view name) {
  for (auto& a : accounts_) {
    if (user::SameUsername(a.name, name)) return &a;
  }
  return nullptr;
}

const FakeAccounts::Account* FakeAccounts::findAccount(std::string_view name) const {
  // The search changes nothing, so the const form can share it.
  return const_cast<FakeAccounts*>(this)->findAccount(name);
}

FakeAccounts::Group* FakeAccounts::findGroup(std::string_view name) {
  for (auto& g : groups_) {
    if (user::SameUsername(g.name, name)) return &g;
  }
  return nullptr;
}

const FakeAccounts::Group* FakeAccounts::findGroup(std::string_view name) const {
  return const_cast<FakeAccounts*>(this)->findGroup(name);
}

const FakeAccounts::Account* FakeAccounts::accountById(int id) const {
  for (const auto& a : accounts_) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

FakeAccounts::Account* FakeAccounts::resolveMember(std::string_view member) {
  // With the computer named FAKEPC, "FAKEPC\alice" splits at index 6: the first part matches
  // computer_ and "alice" is looked up. "OTHER\alice" gives nullptr even if alice exists here, and
  // a bare "alice" skips this block.
  if (auto slash = member.rfind('\\'); slash != std::string_view::npos) {
    if (!user::SameUsername(member.substr(0, slash), computer_)) return nullptr;
    member = member.substr(slash + 1);
  }
  return findAccount(member);
}

std::optional<core::Error> FakeAccounts::outOfReach(const Account* a) {
  // A null account passes as no refusal, so callers can ask this straight after the look-up and
  // report an unknown name afterwards.
  if (a == nullptr || !a->builtinAdmin) return std::nullopt;
  return core::Wrapf(platform::kErrSystemAccount, "{} is {}", a->name, platform::kErrSystemAccount.Message());
}

bool FakeAccounts::inGroup(const Group& group, int account, int depth) const {
  if (std::find(group.accounts.begin(), group.accounts.end(), account) != group.accounts.end()) return true;
  // LocalGroupsOf starts at depth 0. If A holds B and B holds A, the search goes back and forth
  // until depth 17, where direct members are still checked, and then gives up on that path.
  if (depth > 16) return false;  // a nesting cycle
  for (const auto& nestedName : group.groups) {
    const Group* nested = findGroup(nestedName);
    if (nested != nullptr && inGroup(*nested, account, depth + 1)) return true;
  }
  return false;
}

// --- platform::IAccounts ---

core::Result<std::vector<std::string>> FakeAccounts::ListAccounts() {
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kListAccounts, "")) return core::Fail(*err);
  std::vector<std::string> names;
  for (const auto& a : accounts_) {
    // Names() does include the built-in administrator.
    if (!a.builtinAdmin) names.push_back(a.name);
  }
  return names;
}

core::Result<std::optional<platform::AccountDetails>> FakeAccounts::GetAccount(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kGetAccount, name)) return core::Fail(*err);
  const Account* a = findAccount(name);
  if (auto err = outOfReach(a)) return core::Fail(*err);
  // An unknown name is a success with an empty value here, while the calls that change an account
  // fail with 2221.
  if (a == nullptr) return std::optional<platform::AccountDetails>();
  return std::optional<platform::AccountDetails>(platform::AccountDetails{a->name, a->fullName, a->disabled});
}

core::Status FakeAccounts::SetAccountDisabled(std::string_view name, bool disabled) {
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kSetAccountDisabled, name)) return core::Fail(*err);
  Account* a = findAccount(name);
  if (auto err = outOfReach(a)) return core::Fail(*err);
  if (a == nullptr) return core::Fail(statusError(kUserNotFound));
  a->disabled = disabled;
  return core::Ok();
}

core::Status FakeAccounts::SetFullName(std::string_view name, std::string_view fullName) {
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kSetFullName, name)) return core::Fail(*err);
  Account* a = findAccount(name);
  if (auto err = outOfReach(a)) return core::Fail(*err);
  if (a == nullptr) return core::Fail(statusError(kUserNotFound));
  a->fullName = std::string(fullName);
  return core::Ok();
}

core::Result<platform::RenameResult> FakeAccounts::RenameAccount(std::string_view oldName, std::string_view newName) {
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kRenameAccount, oldName)) return core::Fail(*err);
  Account* a = findAccount(oldName);
  if (auto err = outOfReach(a)) return core::Fail(*err);
  if (a == nullptr) return core::Fail(statusError(kUserNotFound));
  // Renaming "alice" to "Alice" finds alice herself as the holder, and the equal ids let it
  // through. Renaming "alice" to the name of another account returns kNameTaken and records
  // nothing.
  const Account* holder = findAccount(newName);
  // A system account's name is refused outright: "taken" would let the caller move it aside.
  if (auto err = outOfReach(holder)) return core::Fail(*err);
  // Only another account holding the name is a conflict; a change of letter case is allowed.
  if (holder != nullptr && holder->id != a->id) {
    return platform::RenameResult::kNameTaken;
  }
  // Must come before the assignment below, which overwrites the old name. The recorded old name is
  // the stored spelling, not the caller's.
  renames_.emplace_back(a->name, std::string(newName));
  a->name = std::string(newName);
  return platform::RenameResult::kRenamed;
}

core::Result<std::vector<std::string>> FakeAccounts::LocalGroupsOf(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kLocalGroupsOf, name)) return core::Fail(*err);
  const Account* a = findAccount(name);
  if (auto err = outOfReach(a)) return core::Fail(*err);
  if (a == nullptr) return core::Fail(statusError(kUserNotFound));
  std::vector<std::string> groups;
  for (const auto& g : groups_) {
    // Nesting counts: with alice in Staff and Staff inside Administrators, the result is
    // Administrators, then Staff, in the order the groups were created.
    if (inGroup(g, a->id, 0)) groups.push_back(g.name);
  }
  return groups;
}

core::Result<platform::MemberChange> FakeAccounts::AddGroupMember(std::string_view group, std::string_view member) {
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kAddGroupMember, group)) return core::Fail(*err);
  Group* g = findGroup(group);
  // The group is checked before the member, so when both are unknown the caller gets 2220, not
  // 1388.
  if (g == nullptr) return core::Fail(statusError(kGroupNotFound));
  const Account* a = resolveMember(member);
  if (auto err = outOfReach(a)) return core::Fail(*err);
  // Only accounts are resolved, so a group's name given as member ends here too.
  if (a == nullptr) return core::Fail(statusError(kNoSuchMember));
  if (std::find(g->accounts.begin(), g->accounts.end(), a->id) != g->accounts.end()) {
    return platform::MemberChange::kAlreadyMember;
  }
  g->accounts.push_back(a->id);
  return platform::MemberChange::kChanged;
}

core::Result<platform::MemberChange> FakeAccounts::DeleteGroupMember(std::string_view group, std::string_view member) {
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kDeleteGroupMember, group)) return core::Fail(*err);
  Group* g = findGroup(group);
  if (g == nullptr) return core::Fail(statusError(kGroupNotFound));
  const Account* a = resolveMember(member);
  if (auto err = outOfReach(a)) return core::Fail(*err);
  if (a == nullptr) return core::Fail(statusError(kNoSuchMember));
  auto it = std::find(g->accounts.begin(), g->accounts.end(), a->id);
  // Only direct entries count: an account that belongs through a nested group is reported as not a
  // member.
  if (it == g->accounts.end()) return platform::MemberChange::kNotMember;
  // Removing one entry is enough, since the ways of adding a member keep each id in a group once.
  g->accounts.erase(it);
  return platform::MemberChange::kChanged;
}

core::Result<std::vector<platform::AccountSession>> FakeAccounts::ListSessions() {
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kListSessions, "")) return core::Fail(*err);
  std::vector<platform::AccountSession> sessions;
  for (const auto& s : sessions_) {
    // The name is looked up at listing time; id 0 finds no account and gives an empty name.
    const Account* a = accountById(s.account);
    sessions.push_back(platform::AccountSession{s.id, a != nullptr ? a->name : ""});
  }
  return sessions;
}

core::Status FakeAccounts::EndSession(const platform::AccountSession& session) {
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kEndSession, session.userName)) return core::Fail(*err);
  if (auto err = outOfReach(findAccount(session.userName))) return core::Fail(*err);
  // The session is found by its id alone; the userName in the caller's copy serves only the two
  // checks above.
  auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const Session& s) { return s.id == session.id; });
  if (it == sessions_.end()) return core::Fail(statusError(kSessionNotFound));
  // Read before the erase, which makes the iterator invalid. The recorded name is the account's
  // present one, even if the caller's copy dates from before a rename.
  const Account* a = accountById(it->account);
  signedOut_.push_back(a != nullptr ? a->name : "");
  sessions_.erase(it);
  return core::Ok();
}

core::Result<std::string> FakeAccounts::ComputerName() {
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kComputerName, "")) return core::Fail(*err);
  return computer_;
}

core::Result<std::string> FakeAccounts::AdminsGroupName() {
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kAdminsGroupName, "")) return core::Fail(*err);
  return adminsGroup_;
}

core::Result<std::string> FakeAccounts::UsersGroupName() {
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kUsersGroupName, "")) return core::Fail(*err);
  return usersGroup_;
}

core::Result<std::optional<platform::AccountDetails>> FakeAccounts::BuiltinAdministrator() {
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kBuiltinAdministrator, "")) return core::Fail(*err);
  for (const auto& a : accounts_) {
    if (a.builtinAdmin) return std::optional<platform::AccountDetails>(platform::AccountDetails{a.name, a.fullName, a.disabled});
  }
  // No built-in administrator is a success with an empty value here, whereas
  // SetBuiltinAdministratorDisabled fails in that case.
  return std::optional<platform::AccountDetails>();
}

core::Status FakeAccounts::SetBuiltinAdministratorDisabled(bool disabled) {
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kSetBuiltinAdministratorDisabled, "")) return core::Fail(*err);
  for (auto& a : accounts_) {
    if (a.builtinAdmin) {
      a.disabled = disabled;
      return core::Ok();
    }
  }
  return core::Fail("this computer has no built-in administrator");
}

// --- ScopedFakeUsers ---

ScopedFakeUsers::ScopedFakeUsers() : accounts_(std::make_shared<FakeAccounts>()) { Rebind(); }

// Runs before the members are released, so the fake still exists while the user package is reset.
ScopedFakeUsers::~ScopedFakeUsers() { user::ResetForTest(); }

void ScopedFakeUsers::Rebind() {
  // The fake stays, with its accounts, planned failures and counts. A reference taken from
  // platform() earlier belongs to the old object, so fetch it again.
  platform_ = std::make_shared<user::UserPlatform>(accounts_);
  user::SetDefaultForTest(platform_);
}

}  // namespace fakes
