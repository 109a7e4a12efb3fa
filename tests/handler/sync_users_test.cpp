// The application half: one "user" answer applied to the databases, the local accounts and the
// journal, and the waiting sign-ins woken at the end.
#include <gtest/gtest.h>

#include <map>
#include <ostream>

#include "sync_fixture.hpp"
#include "utils/system_lock.hpp"

namespace {

using sync_test::Ctx;
using sync_test::Info;
using sync_test::SyncTest;

using Names = std::vector<std::string>;

// Feeds hand-built directory answers to handler::syncUsers and checks everything one answer can
// touch: the verifier and random rows, the fake local accounts, the journal and the waiting
// sign-ins. A test first creates accounts, sessions and stored rows, then calls Apply, which lists
// the stored rows and hands them over with the answer, and then reads the results back through the
// base fixture's helpers. Accounts and rows have to be in place before Apply, because the sync
// compares the answer with the rows listed at that moment. The parameterised suites run one such
// scenario over a table of cases, each naming its input and the outcome expected.
class SyncUsersTest : public SyncTest {
 protected:
  // Applies answer against the verifier database as it is now, as the "user" handler does.
  void Apply(const protocol::UserInfos& answer) {
    // The rows are listed anew on each call, so a second Apply in one test is compared with what
    // the first one stored.
    auto dbUsers = db::VerifierDb().ListUsers();
    // A fatal assertion in a helper returns from Apply only; the calling test goes on to its own
    // checks with the answer not applied.
    ASSERT_TRUE(dbUsers) << dbUsers.error().Message();
    handler::syncUsers(*dbUsers, answer);
  }

  static protocol::UserInfos Answer(std::vector<protocol::UserInfo> users) {
    protocol::UserInfos a;
    a.Users = std::move(users);
    a.IDType = "ID";
    return a;
  }
  // Identifiers and user names share the same two lists, so idType decides how the entries are
  // read: "ID" for values such as "u-alice", "Username" for account names.
  static protocol::UserInfos Removal(std::string idType, Names notFound, Names forbidden) {
    protocol::UserInfos a;
    a.NotFound = std::move(notFound);
    a.Forbidden = std::move(forbidden);
    a.IDType = std::move(idType);
    return a;
  }

  // A missing row is recorded as a failure that does not stop the test, and a default row is
  // returned so that the caller's comparisons still run.
  static db::RandomDbUserCtx RandomRow(const std::string& id) {
    auto row = db::RandomDb().GetUser(id, "");
    EXPECT_TRUE(row) << row.error().Message();
    return row ? *row : db::RandomDbUserCtx{};
  }

  // Keeps the order of delivery. The broker records a not-found delivery as forbidden too, so
  // passing true returns both kinds and only the notFound flag of the call tells them apart.
  std::vector<std::string> WokenNames(bool forbidden) const {
    std::vector<std::string> out;
    for (const auto& c : Woken()) {
      if (c.forbidden == forbidden) out.push_back(c.username);
    }
    return out;
  }
};

// --- removal lists ---

TEST_F(SyncUsersTest, ForbiddenSignedInUserIsSignedOutDisabledAndForgotten) {
  AddAccount("alice");
  accounts().SignIn("alice");
  Store(Info("u-alice", "alice"));
  // bob is a control with rows but no account: his rows have to survive the removal of u-alice.
  Store(Info("u-bob", "bob"));

  Apply(Removal("ID", {}, {"u-alice"}));

  EXPECT_EQ(VerifierIDs(), Names{"u-bob"});
  EXPECT_EQ(RandomIDs(), Names{"u-bob"});
  // Only the rows are deleted. The local account stays on the machine, signed out and disabled,
  // and the journal lists those two steps in that order.
  EXPECT_TRUE(accounts().Exists("alice"));
  EXPECT_FALSE(accounts().HasSession("alice"));
  EXPECT_TRUE(accounts().Disabled("alice"));
  EXPECT_EQ(Journal(), (Names{"user_signed_out alice PC-1", "user_disabled alice PC-1"}));
  ASSERT_EQ(Woken().size(), 1u);
  EXPECT_EQ(Woken()[0].username, "alice");
  EXPECT_TRUE(Woken()[0].forbidden);
  EXPECT_FALSE(Woken()[0].notFound);
}

// Every path that signs a user out ends all of the account's sessions (console, ssh,
// desktop), and only those.
struct SignOutCase {
  const char* name;
  protocol::UserInfos answer;
};
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of its
// type; a failure then prints the case name instead of the raw bytes of the struct.
void PrintTo(const SignOutCase& c, std::ostream* os) { *os << c.name; }

// Repeats the fixture's Answer as a free function because the case tables are built at namespace
// scope, where the fixture's protected members cannot be reached.
protocol::UserInfos withUsers(std::vector<protocol::UserInfo> users) {
  protocol::UserInfos a;
  a.Users = std::move(users);
  a.IDType = "ID";
  return a;
}
protocol::UserInfos forbidden(std::string id) {
  protocol::UserInfos a;
  a.Forbidden = Names{std::move(id)};
  a.IDType = "ID";
  return a;
}
// Works on its own copy of the record, so the result differs from the stored one in the salt
// alone, which is enough to count as a changed password.
protocol::UserInfo withSalt(protocol::UserInfo u, std::string salt) {
  u.SrpSalt = std::move(salt);
  return u;
}

class SignOutTest : public SyncUsersTest, public ::testing::WithParamInterface<SignOutCase> {};

TEST_P(SignOutTest, EverySessionOfTheAccountEnds) {
  AddAccount("alice", /*admin=*/true);
  AddAccount("bob");
  for (int i = 0; i < 3; ++i) accounts().SignIn("alice");
  accounts().SignIn("bob");
  // Stored as administrator to match the account's group. This makes "general" in the Demoted case
  // a real lowering and leaves the other cases without any change of privilege.
  Store(Info("u-alice", "alice", "administrator"));

  Apply(GetParam().answer);

  EXPECT_FALSE(accounts().HasSession("alice"));
  // One entry is recorded for each ended session: alice's three sign-ins give three entries, and
  // an entry for bob would break the equality.
  EXPECT_EQ(accounts().SignedOut(), (Names{"alice", "alice", "alice"}));
  EXPECT_TRUE(accounts().HasSession("bob"));
}

// Disabled, Demoted and PasswordChanged each differ from the stored record in a single field
// (status, privilege, salt), so each proves its own path to the sign-out. The last argument turns
// the case name into part of the test name, which has to be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignOutTest,
    ::testing::Values(SignOutCase{"Forbidden", forbidden("u-alice")},
                      SignOutCase{"Disabled", withUsers({Info("u-alice", "alice", "administrator", "Disabled")})},
                      SignOutCase{"Demoted", withUsers({Info("u-alice", "alice", "general")})},
                      SignOutCase{"PasswordChanged", withUsers({withSalt(Info("u-alice", "alice", "administrator"), "s2")})}),
    [](const auto& info) { return std::string(info.param.name); });

// A name the directory does not know may belong to a user it renamed whose account still has
// the old name: the stored user is asked for again by identifier, and only that answer removes it.
TEST_F(SyncUsersTest, NotFoundByNameIsCheckedByIdentifierBeforeAnythingIsRemoved) {
  AddAccount("Alice");
  Store(Info("u-alice", "Alice"));

  // "ALICE" has to match the stored "Alice" regardless of letter case, and the refused sign-in is
  // then delivered under the stored spelling.
  Apply(Removal("Username", {"ALICE"}, {}));

  EXPECT_EQ(VerifierIDs(), Names{"u-alice"});
  EXPECT_EQ(RandomIDs(), Names{"u-alice"});
  EXPECT_TRUE(Journal().empty());
  EXPECT_EQ(WokenNames(true), Names{"Alice"}) << "the sign-in by that name is refused";
  EXPECT_TRUE(Woken()[0].notFound) << "and learns that the directory does not know it";
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  auto query = sent[0].As<protocol::GetUsers>();
  EXPECT_EQ(query.IDType, "ID");
  ASSERT_TRUE(query.Users);
  ASSERT_EQ(query.Users->size(), 1u);
  EXPECT_EQ((*query.Users)[0].ID, "u-alice");

  // The directory does not know the identifier either: now the user goes.
  Apply(Removal("ID", {"u-alice"}, {}));
  EXPECT_TRUE(VerifierIDs().empty());
  EXPECT_TRUE(RandomIDs().empty());
}

// An identifier that matches no stored row gives no user name to wake a sign-in by. With IDType
// "Username" the entry is itself the name, so even an unknown one is delivered, as the
// reverse-order test below expects.
TEST_F(SyncUsersTest, UnknownIdentifierChangesNothingAndWakesNobody) {
  AddAccount("alice");
  Store(Info("u-alice", "alice"));

  Apply(Removal("ID", {"u-nobody"}, {"u-other"}));

  EXPECT_EQ(VerifierIDs(), Names{"u-alice"});
  EXPECT_TRUE(Woken().empty());
  EXPECT_TRUE(Journal().empty());
}

// The same Forbidden entry that signs out and disables an ordinary user leaves guest's row,
// session and enabled state alone. The sign-in is still refused, under the stored spelling "Guest"
// although the answer says "guest".
TEST_F(SyncUsersTest, ForbiddenGuestWakesTheWaitingSignInOnly) {
  AddAccount("guest");
  accounts().SignIn("guest");
  Store(Info("u-guest", "Guest"));

  Apply(Removal("Username", {}, {"guest"}));

  EXPECT_EQ(WokenNames(true), Names{"Guest"});
  EXPECT_EQ(VerifierIDs(), Names{"u-guest"});
  EXPECT_TRUE(accounts().HasSession("guest"));
  EXPECT_FALSE(accounts().Disabled("guest"));
}

// --- update list ---

TEST_F(SyncUsersTest, NewUserIsStoredAndItsAccountAdopted) {
  // The account starts as a disabled administrator while the record says active and general, so
  // adopting it has to both enable it and move it to the other group; the journal expects one
  // entry for each.
  AddAccount("alice", /*admin=*/true, /*disabled=*/true);
  auto info = Info("u-alice", "alice", "general");

  Apply(Answer({info}));

  auto stored = db::VerifierDb().GetByUserID("u-alice");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, Ctx(info));
  auto row = RandomRow("u-alice");
  // The fields are positional: identifier, name, display name, password-dirty flag, hash type,
  // hash meta, last login. A user stored for the first time starts with the flag set and a last
  // login of 0.
  EXPECT_EQ(row, (db::RandomDbUserCtx{"u-alice", "alice", "Display alice", true, "pbkdf2", "meta-u-alice", 0}));
  EXPECT_FALSE(accounts().Disabled("alice"));
  EXPECT_EQ(accounts().FullName("alice"), "Display alice");
  EXPECT_TRUE(accounts().IsMember("Users", "alice"));
  EXPECT_EQ(Journal(), (Names{"user_enabled alice PC-1", "user_privilege_changed alice admin general user PC-1"}));
  ASSERT_EQ(Woken().size(), 1u);
  EXPECT_FALSE(Woken()[0].forbidden);
  EXPECT_EQ(Woken()[0].record, Ctx(info));
}

// Having no account is not an error: the row is stored, no account call is made for the full name,
// and the waiting sign-in is woken as allowed.
TEST_F(SyncUsersTest, RecordWithoutLocalAccountIsStoredOnly) {
  Apply(Answer({Info("u-zed", "zed")}));
  EXPECT_EQ(VerifierIDs(), Names{"u-zed"});
  EXPECT_EQ(accounts().Calls(fakes::FakeAccounts::Op::kSetFullName), 0);
  EXPECT_EQ(WokenNames(false), Names{"zed"});
}

TEST_F(SyncUsersTest, SkippedAccountsAreNeverStoredButStillWoken) {
  // The account is lower case while the record below says "VelkornAccount", so the skip has to
  // ignore letter case. The woken names keep the record's spelling and come in reverse order of
  // the answer.
  AddAccount("velkornaccount");
  AddAccount("guest");

  Apply(Answer({Info("u-svc", "VelkornAccount"), Info("u-guest", "guest")}));

  EXPECT_TRUE(VerifierIDs().empty());
  EXPECT_TRUE(RandomIDs().empty());
  EXPECT_EQ(accounts().Calls(fakes::FakeAccounts::Op::kSetFullName), 0);
  EXPECT_EQ(WokenNames(false), (Names{"guest", "VelkornAccount"}));
}

// The built-in administrator (Windows) is out of the sync's reach under whatever name it has:
// a directory user carrying that name is refused, and the account is neither adopted, changed
// nor renamed, while an ordinary user in the same answer is still applied.
struct BuiltinAdminCase {
  const char* name;
  std::string builtinName;
  // Rows stored before the answer; only RenameOntoIt has one, for a known user whose new name
  // collides with the built-in account.
  std::vector<protocol::UserInfo> stored;
  protocol::UserInfo record;
};
void PrintTo(const BuiltinAdminCase& c, std::ostream* os) { *os << c.name; }

class BuiltinAdministratorTest : public SyncUsersTest, public ::testing::WithParamInterface<BuiltinAdminCase> {};

TEST_P(BuiltinAdministratorTest, ADirectoryUserNamedAfterItIsRefused) {
  const auto& c = GetParam();
  accounts().AddBuiltinAdministrator(c.builtinName, /*disabled=*/false);
  AddAccount("alice");
  AddAccount("bob");
  for (const auto& s : c.stored) Store(s);

  // The refused record comes first and bob second, so bob ending up disabled with his full name
  // set shows that a refusal does not stop the rest of the answer.
  Apply(Answer({c.record, Info("u-bob", "bob", "general", "Disabled")}));

  EXPECT_TRUE(Logged("Directory user " + c.record.Username + " (" + c.record.UserID + ") refused")) << LogText();
  auto builtin = accounts().BuiltinAdministrator();
  ASSERT_TRUE(builtin && *builtin);
  EXPECT_EQ((*builtin)->name, c.builtinName) << "renamed";
  EXPECT_FALSE((*builtin)->disabled);
  EXPECT_EQ((*builtin)->fullName, "Built-in account for administering the computer");
  EXPECT_TRUE(accounts().IsMember("Administrators", c.builtinName));
  EXPECT_FALSE(accounts().IsMember("Users", c.builtinName));
  EXPECT_EQ(accounts().Calls(fakes::FakeAccounts::Op::kSetBuiltinAdministratorDisabled), 0);
  EXPECT_TRUE(accounts().Renames().empty());
  EXPECT_TRUE(accounts().Disabled("bob"));
  EXPECT_EQ(accounts().FullName("bob"), "Display bob");
  // Nothing of the refused record is kept; an earlier row stays as it was.
  auto row = db::VerifierDb().GetByUserID(c.record.UserID);
  if (c.stored.empty()) {
    EXPECT_FALSE(row);
  } else {
    ASSERT_TRUE(row) << row.error().Message();
    EXPECT_EQ(row->Username, "alice");
  }
  // Starts false and is set only by a delivery under the refused name, so a sign-in that is never
  // woken fails the test just like one that is let through.
  bool refusedWoken = false;
  for (const auto& w : Woken()) {
    if (w.username == c.record.Username) refusedWoken = w.forbidden;
  }
  EXPECT_TRUE(refusedWoken) << "a sign-in waiting for the name is refused";
}

// Every record here has the status "Disabled", so applying one by mistake would show up as a
// disabled built-in account. LocalisedName differs from the account only in letter case, including
// its non-ASCII letters, so a comparison that folds ASCII alone would not recognise it.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuiltinAdministratorTest,
    ::testing::Values(
        BuiltinAdminCase{"UsualName", "Administrator", {}, Info("u-adm", "Administrator", "general", "Disabled")},
        BuiltinAdminCase{"OtherLetterCase", "Administrator", {}, Info("u-adm", "ADMINISTRATOR", "general", "Disabled")},
        BuiltinAdminCase{"RenameOntoIt", "Administrator", {Info("u-alice", "alice")},
                         Info("u-alice", "administrator", "general", "Disabled")},
        BuiltinAdminCase{"LocalisedName", "J\u00e4rjestelm\u00e4nvalvoja", {},
                         Info("u-adm", "J\u00c4RJESTELM\u00c4NVALVOJA", "general", "Disabled")}),
    [](const auto& info) { return std::string(info.param.name); });

struct PasswordCase {
  const char* name;
  bool changeSalt;
  bool changeVerifier;
  // Also the expected value of the dirty flag afterwards, since the row is stored with that flag
  // clear.
  bool signedOut;
};
void PrintTo(const PasswordCase& c, std::ostream* os) { *os << c.name; }

class PasswordChangeTest : public SyncUsersTest, public ::testing::WithParamInterface<PasswordCase> {};

TEST_P(PasswordChangeTest, ChangedSaltOrVerifierSignsOutAndMarksTheRowDirty) {
  const auto& c = GetParam();
  AddAccount("alice");
  accounts().SignIn("alice");
  auto info = Info("u-alice", "alice");
  Store(info, /*pwDirty=*/false, /*lastLogin=*/77);
  if (c.changeSalt) info.SrpSalt = "salt-2";
  if (c.changeVerifier) info.SrpVerifier = "verifier-2";
  // The display name changes in every case. In Unchanged this shows that an ordinary update
  // reaches the row without ending the session or marking the password dirty.
  info.DisplayName = "Alice Two";

  Apply(Answer({info}));

  auto row = RandomRow("u-alice");
  EXPECT_EQ(row.PwDirty, c.signedOut);
  // The last login belongs to this machine and is not part of the directory record, so an update
  // has to carry the stored 77 over instead of resetting it to 0.
  EXPECT_EQ(row.LastLogin, 77);
  EXPECT_EQ(row.FullName, "Alice Two");
  EXPECT_EQ(db::VerifierDb().GetByUserID("u-alice").value(), Ctx(info));
  EXPECT_EQ(accounts().HasSession("alice"), !c.signedOut);
  EXPECT_EQ(Journal(), c.signedOut ? Names{"user_signed_out alice PC-1"} : Names{});
  EXPECT_EQ(Logged("alice password changed"), c.signedOut);
}

INSTANTIATE_TEST_SUITE_P(Cases, PasswordChangeTest,
                         ::testing::Values(PasswordCase{"SaltOnly", true, false, true},
                                           PasswordCase{"VerifierOnly", false, true, true},
                                           PasswordCase{"Unchanged", false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The answer equals the stored record, so nothing in it would set the flag. It has to be carried
// over from the old row, or the change still waiting to be applied would be lost.
TEST_F(SyncUsersTest, PendingPasswordChangeIsNotForgotten) {
  AddAccount("alice");
  auto info = Info("u-alice", "alice");
  Store(info, /*pwDirty=*/true);

  Apply(Answer({info}));

  EXPECT_TRUE(RandomRow("u-alice").PwDirty);
}

struct RenameCase {
  const char* name;
  // Accounts that exist besides bob and occupy the first names the sync would try for moving him
  // aside.
  Names alsoTaken;
  std::string movedTo;
};
void PrintTo(const RenameCase& c, std::ostream* os) { *os << c.name; }

class RenameTest : public SyncUsersTest, public ::testing::WithParamInterface<RenameCase> {};

TEST_P(RenameTest, RenameOntoATakenNameMovesTheOtherAccountAside) {
  const auto& c = GetParam();
  AddAccount("alice");
  AddAccount("bob");  // unrelated account holding the wanted name
  accounts().SignIn("bob");
  for (const auto& n : c.alsoTaken) AddAccount(n);
  Store(Info("u-alice", "alice"));

  Apply(Answer({Info("u-alice", "bob")}));

  // The order matters: bob has to give up the name before alice can take it, as two accounts
  // cannot share one. The displaced bob also loses his session, yet only alice's rename is
  // journalled.
  EXPECT_EQ(accounts().Renames(), (std::vector<std::pair<std::string, std::string>>{{"bob", c.movedTo}, {"alice", "bob"}}));
  EXPECT_FALSE(accounts().HasSession(c.movedTo));
  EXPECT_EQ(Journal(), Names{"user_renamed alice bob PC-1"});
  EXPECT_EQ(db::VerifierDb().GetByUserID("u-alice").value().Username, "bob");
  EXPECT_EQ(RandomRow("u-alice").Username, "bob");
}

// The suffix counts up from 1 to the first free name, ignoring letter case. In NextFree, bob-1 is
// taken and BOB-2 blocks bob-2, so the account becomes bob-3.
INSTANTIATE_TEST_SUITE_P(Cases, RenameTest,
                         ::testing::Values(RenameCase{"FirstFree", {}, "bob-1"},
                                           RenameCase{"NextFree", {"bob-1", "BOB-2"}, "bob-3"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SyncUsersTest, FailedRenameKeepsTheUserOnItsAccountAndTheNextSyncRetries) {
  AddAccount("alice");
  AddAccount("bob");
  Store(Info("u-alice", "alice"));
  // The failure is set for alice's rename, the second half of the move, so this covers what
  // becomes of both accounts when the wanted name cannot be taken.
  accounts().FailOn(fakes::FakeAccounts::Op::kRenameAccount, core::Error("5"), "alice");

  auto info = Info("u-alice", "bob", "administrator");
  Apply(Answer({info}));

  EXPECT_TRUE(Logged("Failed to rename user 'alice' to 'bob'"));
  // The unrelated bob stays as it was; the rest of the record reaches alice's account.
  EXPECT_FALSE(accounts().IsMember("Administrators", "bob"));
  EXPECT_TRUE(accounts().IsMember("Administrators", "alice"));
  EXPECT_EQ(Journal(), Names{"user_privilege_changed alice general user admin PC-1"});
  // The rows name the account as it is, so the user signs in from them meanwhile and the next
  // SyncUser does not take the account for deleted.
  EXPECT_EQ(db::VerifierDb().GetByUserID("u-alice").value().Username, "alice");
  EXPECT_EQ(db::VerifierDb().GetByUserID("u-alice").value().SrpVerifier, info.SrpVerifier);
  auto byName = db::RandomDb().GetUser("", "alice");
  ASSERT_TRUE(byName) << byName.error().Message();
  EXPECT_EQ(byName->UserID, "u-alice");
  ASSERT_TRUE(handler::AgentSyncService().SyncUser(true));
  EXPECT_EQ(VerifierIDs(), Names{"u-alice"});

  accounts().ClearFailures();
  Apply(Answer({info}));
  // With the failure lifted, the same answer moves bob aside and renames alice in that order, and
  // only now do both databases take the new name.
  EXPECT_EQ(accounts().Renames(), (std::vector<std::pair<std::string, std::string>>{{"bob", "bob-1"}, {"alice", "bob"}}));
  EXPECT_EQ(db::VerifierDb().GetByUserID("u-alice").value().Username, "bob");
  EXPECT_EQ(RandomRow("u-alice").Username, "bob");
}

// One answer in which users take names others give up: the result is that of handling the
// users one after another, each user staying on its own account.
struct InTurnCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> users;  // (id, name before) stored and with accounts
  std::vector<std::pair<std::string, std::string>> answer;  // (id, name after), in answer order
  Names journal;
};
void PrintTo(const InTurnCase& c, std::ostream* os) { *os << c.name; }

class InTurnTest : public SyncUsersTest, public ::testing::WithParamInterface<InTurnCase> {};

TEST_P(InTurnTest, EachUserKeepsItsOwnAccount) {
  const auto& c = GetParam();
  std::map<std::string, int> accountOf;
  for (const auto& [id, name] : c.users) {
    AddAccount(name);
    accounts().SignIn(name);
    Store(Info(id, name));
    // The account's identifier is noted before any rename. Names change hands in these cases, so a
    // name alone could not show whether a user ended up on somebody else's account.
    accountOf[id] = accounts().AccountId(name);
  }
  std::vector<protocol::UserInfo> infos;
  for (const auto& [id, name] : c.answer) infos.push_back(Info(id, name));

  Apply(Answer(infos));

  for (const auto& [id, name] : c.answer) {
    SCOPED_TRACE(id + " -> " + name);
    EXPECT_EQ(accounts().AccountId(name), accountOf[id]) << "bound to another user's account";
    EXPECT_EQ(db::VerifierDb().GetByUserID(id).value().Username, name);
    auto byName = db::RandomDb().GetUser("", name);
    ASSERT_TRUE(byName) << byName.error().Message();
    EXPECT_EQ(byName->UserID, id) << "a sign-in by the new name finds this user";
  }
  // Renaming neither creates nor deletes accounts, so the count has to equal the number of users
  // set up at the start.
  EXPECT_EQ(accounts().Names().size(), c.users.size());
  EXPECT_EQ(Journal(), c.journal);
}

// In Chain, A wants y while B still holds it, so B goes to z first and A follows; listing the
// users the other way round gives the same journal. LongerChain unwinds from its free end: z to w,
// y to z, x to y. In Swap neither name is free, so one account needs a name in between, and the
// journal shows only the final names.
INSTANTIATE_TEST_SUITE_P(
    Cases, InTurnTest,
    ::testing::Values(
        InTurnCase{"Chain", {{"A", "x"}, {"B", "y"}}, {{"A", "y"}, {"B", "z"}},
                   {"user_renamed y z PC-1", "user_renamed x y PC-1"}},
        InTurnCase{"ChainListedTheOtherWay", {{"A", "x"}, {"B", "y"}}, {{"B", "z"}, {"A", "y"}},
                   {"user_renamed y z PC-1", "user_renamed x y PC-1"}},
        InTurnCase{"LongerChain", {{"A", "x"}, {"B", "y"}, {"C", "z"}}, {{"A", "y"}, {"B", "z"}, {"C", "w"}},
                   {"user_renamed z w PC-1", "user_renamed y z PC-1",
                    "user_renamed x y PC-1"}},
        InTurnCase{"Swap", {{"A", "x"}, {"B", "y"}}, {{"A", "y"}, {"B", "x"}},
                   {"user_renamed y x PC-1", "user_renamed x y PC-1"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct PrivilegeCase {
  const char* name;
  std::string privilege;
  // The journal's wording for the new privilege, which differs from the directory's word:
  // "general" is written as "general user".
  std::string readable;
};
void PrintTo(const PrivilegeCase& c, std::ostream* os) { *os << c.name; }

class LoweredPrivilegeTest : public SyncUsersTest, public ::testing::WithParamInterface<PrivilegeCase> {};

TEST_P(LoweredPrivilegeTest, AdministratorIsSignedOutBeforeModifyMovesIt) {
  const auto& c = GetParam();
  AddAccount("alice", /*admin=*/true);
  accounts().SignIn("alice");
  Store(Info("u-alice", "alice", "administrator"));

  Apply(Answer({Info("u-alice", "alice", c.privilege)}));

  EXPECT_FALSE(accounts().HasSession("alice"));
  EXPECT_FALSE(accounts().IsMember("Administrators", "alice"));
  EXPECT_TRUE(accounts().IsMember("Users", "alice"));
  // No user_signed_out entry is expected although the session ends; a lowered privilege is
  // journalled as the privilege change alone.
  EXPECT_EQ(Journal(), Names{"user_privilege_changed alice admin " + c.readable + " PC-1"});
  const auto log = LogText();
  const auto lowered = log.find("alice privilege lower administrator => " + c.privilege);
  // The search starts at the lowering message so that earlier log lines cannot match. If that
  // message is absent, the start is npos and find returns npos as well, so searching before the
  // assertions does no harm.
  const auto logout = log.find("Logout: do system logout", lowered);
  const auto modify = log.find("Modify user 'alice'", lowered);
  ASSERT_NE(lowered, std::string::npos);
  ASSERT_NE(logout, std::string::npos);
  ASSERT_NE(modify, std::string::npos);
  // A running session keeps the group rights it received at sign-in, so it has to end before the
  // account is moved to the lower group.
  EXPECT_LT(logout, modify);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoweredPrivilegeTest,
                         ::testing::Values(PrivilegeCase{"General", "general", "general user"},
                                           PrivilegeCase{"Sudo", "sudo", "admin (password required sudo)"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The counterpart to the lowered cases: gaining rights moves the account to the administrators
// group but gives no reason to interrupt the user.
TEST_F(SyncUsersTest, RaisedPrivilegeKeepsTheSession) {
  AddAccount("alice");
  accounts().SignIn("alice");
  Store(Info("u-alice", "alice", "general"));

  Apply(Answer({Info("u-alice", "alice", "administrator")}));

  EXPECT_TRUE(accounts().HasSession("alice"));
  EXPECT_TRUE(accounts().IsMember("Administrators", "alice"));
  EXPECT_EQ(Journal(), Names{"user_privilege_changed alice general user admin PC-1"});
}

// The directory's privilege word and the account's group compared by what they mean: only a
// real change is journalled, once; the same answer again journals nothing.
struct MeaningCase {
  const char* name;
  bool admin;  // the account is in the administrators group
  std::string privilege;
  Names firstJournal;
};
void PrintTo(const MeaningCase& c, std::ostream* os) { *os << c.name; }

class PrivilegeMeaningTest : public SyncUsersTest, public ::testing::WithParamInterface<MeaningCase> {};

TEST_P(PrivilegeMeaningTest, SameMeaningJournalsNothingAndARealChangeOnce) {
  const auto& c = GetParam();
  AddAccount("alice", c.admin);
  // The stored row already has the same privilege word as the answer, so any journal entry has to
  // come from comparing the word with the account's actual group.
  Store(Info("u-alice", "alice", c.privilege));

  Apply(Answer({Info("u-alice", "alice", c.privilege)}));
  EXPECT_EQ(Journal(), c.firstJournal);
  Apply(Answer({Info("u-alice", "alice", c.privilege)}));
  EXPECT_EQ(Journal(), c.firstJournal) << "a second identical answer journals nothing";
}

// For a member of Users, "sudo" and "local_admin" mean no change, just like "general". For an
// administrator, "sudo" is a real change and gives one entry, after which the second Apply finds
// the group already matching.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrivilegeMeaningTest,
    ::testing::Values(MeaningCase{"SudoForUsersMember", false, "sudo", {}},
                      MeaningCase{"LocalAdminForUsersMember", false, "local_admin", {}},
                      MeaningCase{"GeneralForUsersMember", false, "general", {}},
                      MeaningCase{"AdministratorForAdministrator", true, "administrator", {}},
                      MeaningCase{"SudoForAdministrator", true, "sudo",
                                  {"user_privilege_changed alice admin admin (password required sudo) PC-1"}},
                      MeaningCase{"AdministratorForUsersMember", false, "administrator",
                                  {"user_privilege_changed alice general user admin PC-1"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct StatusCase {
  const char* name;
  std::string status;
  bool disabled;
  Names journal;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusTest : public SyncUsersTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTest, InactiveUserIsSignedOut) {
  const auto& c = GetParam();
  AddAccount("alice");
  accounts().SignIn("alice");
  Store(Info("u-alice", "alice"));

  Apply(Answer({Info("u-alice", "alice", "general", c.status)}));

  EXPECT_FALSE(accounts().HasSession("alice"));
  EXPECT_EQ(accounts().Disabled("alice"), c.disabled);
  EXPECT_EQ(Journal(), c.journal);
}

// Both states end the session, but Locked leaves the account enabled while Disabled also disables
// it, with the sign-out journalled first.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusTest,
    ::testing::Values(StatusCase{"Locked", "Locked", false, {"user_signed_out alice PC-1"}},
                      StatusCase{"Disabled", "Disabled", true,
                                 {"user_signed_out alice PC-1", "user_disabled alice PC-1"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SyncUsersTest, DatabaseWriteFailureLeavesTheAccountAloneButWakesTheSignIn) {
  AddAccount("alice", false, /*disabled=*/true);
  // Only the random database is closed. The verifier database still works, yet it is expected to
  // stay empty, so a user whose random row cannot be written is stored in neither. The account
  // staying disabled, although the record is active, shows that the account step was not reached.
  db::RandomDb().ResetForTest();  // closed: every write fails

  Apply(Answer({Info("u-alice", "alice")}));

  EXPECT_TRUE(Logged("fail to insert into random db"));
  EXPECT_TRUE(VerifierIDs().empty());
  EXPECT_TRUE(accounts().Disabled("alice"));
  EXPECT_EQ(WokenNames(false), Names{"alice"});
}

// --- the answer as a whole ---

TEST_F(SyncUsersTest, SignInsAreWokenInReverseOrderAfterEverything) {
  AddAccount("carol");
  AddAccount("dave");
  protocol::UserInfos answer;
  answer.NotFound = Names{"nf1", "nf2"};
  answer.Forbidden = Names{"fb1"};
  answer.Users = std::vector<protocol::UserInfo>{Info("u-carol", "carol"), Info("u-dave", "dave")};
  answer.IDType = "Username";

  Apply(answer);

  std::vector<std::pair<std::string, bool>> got;
  for (const auto& c : Woken()) got.emplace_back(c.username, c.forbidden);
  // The lists count as one sequence, not found, forbidden, users, that is nf1, nf2, fb1, carol,
  // dave, and are delivered from the back. The first three have neither row nor account and are
  // woken all the same, by the name in the answer.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"dave", false}, {"carol", false}, {"fb1", true}, {"nf2", true}, {"nf1", true}}));
}

TEST_F(SyncUsersTest, ManyUsersInOneAnswerAreAllApplied) {
  std::vector<protocol::UserInfo> infos;
  for (int i = 0; i < 50; ++i) {
    // The two-digit padding gives user00 to user49, which the fixed names user03 and user49 below
    // rely on.
    const auto name = fmt::format("user{:02}", i);
    AddAccount(name, false, /*disabled=*/true);
    infos.push_back(Info("u-" + name, name));
  }
  // The same user twice in one answer: the later record wins.
  auto again = infos[3];
  again.DisplayName = "Again";
  infos.push_back(again);

  Apply(Answer(infos));

  EXPECT_EQ(VerifierIDs().size(), 50u);
  EXPECT_EQ(RandomIDs().size(), 50u);
  EXPECT_FALSE(accounts().Disabled("user49"));
  EXPECT_EQ(accounts().FullName("user03"), "Again");
  EXPECT_EQ(db::VerifierDb().GetByUserID("u-user03").value().DisplayName, "Again");
  EXPECT_TRUE(RandomRow("u-user03").PwDirty);
  // Deliveries follow records, not users: 50 different users plus the repeated user03 make 51,
  // while both databases hold 50 rows.
  EXPECT_EQ(Woken().size(), 51u);
}

TEST_F(SyncUsersTest, HeldAccountLockAppliesNothingAndWakesNobody) {
  AddAccount("alice", false, /*disabled=*/true);
  // A second lock object on the same name plays another holder of the account lock, which the sync
  // needs before it may change anything.
  auto other = utils::NewSystemLock(user::kSyncCriticalName);
  ASSERT_TRUE(other->Lock());
  // With a wait of zero the sync gives up at once instead of using the five seconds from SetUp;
  // TearDown puts that value back for the next test.
  handler::SetSyncLockWaitForTest(std::chrono::nanoseconds(0));

  Apply(Answer({Info("u-alice", "alice")}));

  ASSERT_TRUE(other->Unlock());
  EXPECT_TRUE(VerifierIDs().empty());
  EXPECT_TRUE(accounts().Disabled("alice"));
  EXPECT_TRUE(Woken().empty());
}

TEST_F(SyncUsersTest, SecretsStayOutOfTheLog) {
  AddAccount("alice");
  Store(Info("u-alice", "alice"));
  auto info = Info("u-alice", "alice");
  // A new salt sends the update down the password-change path, which writes to the log. The search
  // for "salt-" then covers the old and the new value alike, since both begin with it.
  info.SrpSalt = "salt-NEW";
  Apply(Answer({info}));
  const auto log = LogText();
  for (const char* secret : {"verifier-u-alice", "salt-", "meta-u-alice", "totp-u-alice"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
