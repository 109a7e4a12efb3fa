/*
 * Runs the user directory against a file in a temporary state folder. Loading turns plain
 * passwords into SRP verifiers and rewrites the file, queries sort the requested users into found,
 * not found and forbidden, and edits are saved so that another load sees them. Calling Load twice
 * on one folder stands for a restart. Since the password text is gone after loading,
 * VerifierMatches checks a password by deriving its verifier anew.
 */
#include "devcloud/directory.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "srp/password.hpp"

namespace {

using devcloud::Directory;
using protocol::GetSingleUser;
using protocol::GetUsers;

// Reappears as the text "1000" in hash_meta, from which VerifierMatches takes its count.
constexpr int kIterations = 1000;

class DirectoryTest : public ::testing::Test {
 protected:
  devcloud_test::StateFixture state;

  // A failed load is reported with its message and gives null, so callers assert the pointer
  // before using it.
  std::unique_ptr<Directory> Load() {
    auto dir = Directory::Load(state.layout.Directory(), kIterations);
    EXPECT_TRUE(dir) << (dir ? "" : dir.error().Message());
    return dir ? std::move(*dir) : nullptr;
  }

  // Alice has no status in the file, which loads as Active; bob is both disabled and forbidden.
  void WriteTwoUsers() {
    state.WriteDirectory(R"({"tenant":"acme","users":[
      {"id":"u-1","username":"Alice","password":"alice-pw-1","full_name":"Alice A","privilege":"administrator"},
      {"id":"u-2","username":"bob","password":"bob-pw-2","status":"Disabled","forbidden":true}]})");
  }
};

// Derives x with the user's own salt, hash type and iteration count, raises it to a verifier in
// the password group and compares the hexadecimal text. Gives false when x cannot be derived.
bool VerifierMatches(const devcloud::DirectoryUser& u, std::string_view password) {
  auto x = srp::PasswordToX(password, srp::SaltBytesFromHex(u.srp_salt), u.hash_type, u.hash_meta);
  return x && srp::VerifierFromX(*srp::RegisteredGroup(srp::kPasswordGroup), *x)->ToHex() == u.srp_verifier;
}

TEST_F(DirectoryTest, PasswordsInTheFileBecomeVerifiersAndLeaveTheFile) {
  WriteTwoUsers();
  auto dir = Load();
  ASSERT_TRUE(dir);
  std::string text = fakes::ReadText(state.layout.Directory());
  EXPECT_EQ(text.find("alice-pw-1"), std::string::npos);
  EXPECT_EQ(text.find("bob-pw-2"), std::string::npos);
  // The key itself must go, not just its value.
  EXPECT_EQ(text.find("\"password\""), std::string::npos);
  // The mask keeps the nine permission bits, which must come to 0600.
  auto perms = std::filesystem::status(state.layout.Directory()).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto alice = dir->Find("alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->hash_type, "pbkdf2-sha256");
  EXPECT_EQ(alice->hash_meta, "1000");
  EXPECT_TRUE(VerifierMatches(*alice, "alice-pw-1"));
  EXPECT_TRUE(alice->password.empty());

  // A second load keeps the same verifiers (nothing is derived again).
  auto again = Load();
  ASSERT_TRUE(again);
  // A second derivation would draw a new salt, as SetPassword does, and so give another verifier.
  EXPECT_EQ(again->Find("u-1")->srp_verifier, alice->srp_verifier);
}

TEST_F(DirectoryTest, LoadRefusesDuplicateNames) {
  // The ids differ, but the names are equal once case is ignored, and a lookup for "carol" would
  // then have two matches.
  state.WriteDirectory(R"({"tenant":"acme","users":[{"id":"a","username":"Carol"},{"id":"b","username":"carol"}]})");
  EXPECT_FALSE(Directory::Load(state.layout.Directory(), kIterations));
}

TEST_F(DirectoryTest, AnswersQueriesByIdAndByNameWithUnknownAndForbiddenUsers) {
  WriteTwoUsers();
  auto dir = Load();
  ASSERT_TRUE(dir);
  struct Case {
    std::string idType;
    std::vector<std::string> ids;
    bool tenantMatches;
    std::vector<std::string> users, notFound, forbidden;
  };
  // The users column holds stored names, so "ALICE" yields "Alice", while notFound and forbidden
  // repeat the text of the query. An id type other than the two known ones finds nobody, and a
  // foreign tenant gets notFound even for a user that exists.
  const Case cases[] = {
      {"ID", {"u-1"}, true, {"Alice"}, {}, {}},
      {"ID", {"U-1", "Alice"}, true, {}, {"U-1", "Alice"}, {}},  // ids compare exactly
      {"Username", {"ALICE", "nobody"}, true, {"Alice"}, {"nobody"}, {}},
      {"Username", {"bob"}, true, {}, {}, {"bob"}},
      {"ID", {"u-2", "u-1"}, true, {"Alice"}, {}, {"u-2"}},
      {"ID", {"u-1"}, false, {}, {"u-1"}, {}},  // a device of another tenant learns nothing
      {"Email", {"u-1"}, true, {}, {"u-1"}, {}},
  };
  for (const auto& c : cases) {
    GetUsers q;
    q.IDType = c.idType;
    // Users is optional and starts out unset; it needs a list before anything can be pushed
    // through it.
    q.Users.emplace();
    for (const auto& id : c.ids) q.Users->push_back(GetSingleUser{id, 0});
    protocol::UserInfos a = dir->Answer(q, c.tenantMatches);
    std::vector<std::string> names;
    for (const auto& u : *a.Users) names.push_back(u.Username);
    SCOPED_TRACE(c.idType + " " + c.ids.front());
    EXPECT_EQ(a.IDType, c.idType);
    EXPECT_EQ(names, c.users);
    EXPECT_EQ(*a.NotFound, c.notFound);
    EXPECT_EQ(*a.Forbidden, c.forbidden);
  }

  // The record carries what the agent stores and uses for the handshake; lists travel as [].
  GetUsers q{std::vector<GetSingleUser>{{"u-1", 3}}, "ID"};
  protocol::UserInfos a = dir->Answer(q, true);
  const protocol::UserInfo& u = a.Users->at(0);
  auto stored = dir->Find("u-1");
  EXPECT_EQ(u.UserID, "u-1");
  EXPECT_EQ(u.DisplayName, "Alice A");
  EXPECT_EQ(u.Privilege, "administrator");
  EXPECT_EQ(u.UserStatus, "Active");
  EXPECT_EQ(u.HashType, stored->hash_type);
  EXPECT_EQ(u.HashMeta, stored->hash_meta);
  EXPECT_EQ(u.SrpSalt, stored->srp_salt);
  EXPECT_EQ(u.SrpVerifier, stored->srp_verifier);
  // Compared with the stored record, not with the 3 that the query sent.
  EXPECT_EQ(u.Version, stored->version);
  std::string wire = core::json::Encode(a);
  EXPECT_NE(wire.find(R"("notFound":[],"forbidden":[])"), std::string::npos) << wire;
}

TEST_F(DirectoryTest, EditsBumpTheVersionAndSurviveARestart) {
  WriteTwoUsers();
  auto dir = Load();
  ASSERT_TRUE(dir);
  // A copy, so the edits below cannot change the values they are compared with.
  const auto before = *dir->Find("u-1");

  ASSERT_TRUE(dir->SetPassword("alice", "new-secret"));
  auto changed = *dir->Find("u-1");
  EXPECT_EQ(changed.version, before.version + 1);
  EXPECT_NE(changed.srp_salt, before.srp_salt);
  EXPECT_TRUE(VerifierMatches(changed, "new-secret"));

  ASSERT_TRUE(dir->Rename("u-1", "alicia"));
  ASSERT_TRUE(dir->SetFields("alicia", devcloud::UserFields{std::nullopt, "general", "Disabled", std::nullopt}));
  // An empty id asks Add to make one.
  auto added = dir->Add(devcloud::NewUser{"", "dave", "dave-pw", "Dave D"});
  ASSERT_TRUE(added);
  EXPECT_FALSE(added->id.empty());
  ASSERT_TRUE(dir->Delete("bob"));

  auto reloaded = Load();
  ASSERT_TRUE(reloaded);
  auto alicia = reloaded->Find("u-1");
  ASSERT_TRUE(alicia);
  EXPECT_EQ(alicia->username, "alicia");
  EXPECT_EQ(alicia->privilege, "general");
  EXPECT_EQ(alicia->status, "Disabled");
  // Three edits, three steps: SetPassword, Rename and SetFields. SetFields counts once although it
  // sets two fields.
  EXPECT_EQ(alicia->version, before.version + 3);
  EXPECT_TRUE(VerifierMatches(*alicia, "new-secret"));
  EXPECT_FALSE(reloaded->Find("alice"));
  EXPECT_FALSE(reloaded->Find("u-2"));
  EXPECT_TRUE(VerifierMatches(*reloaded->Find("dave"), "dave-pw"));
  EXPECT_EQ(fakes::ReadText(state.layout.Directory()).find("dave-pw"), std::string::npos);
}

TEST_F(DirectoryTest, RefusedEditsChangeNothing) {
  WriteTwoUsers();
  auto dir = Load();
  ASSERT_TRUE(dir);
  // Read after Load, because loading itself rewrites the file to remove the passwords.
  const std::string file = fakes::ReadText(state.layout.Directory());
  EXPECT_FALSE(dir->Rename("u-1", "BOB"));  // names compare without regard to case
  EXPECT_FALSE(dir->Add(devcloud::NewUser{"", "alice", "pw"}));
  // The name is free here; the id is what clashes.
  EXPECT_FALSE(dir->Add(devcloud::NewUser{"u-2", "erin", "pw"}));
  EXPECT_FALSE(dir->Add(devcloud::NewUser{"", "", "pw"}));
  EXPECT_FALSE(dir->SetPassword("u-1", ""));
  EXPECT_FALSE(dir->SetPassword("nobody", "pw"));
  EXPECT_FALSE(dir->Delete("nobody"));
  // Refused edits must leave the file identical to the byte, not merely equal in content.
  EXPECT_EQ(fakes::ReadText(state.layout.Directory()), file);
  EXPECT_EQ(dir->Find("u-1")->username, "Alice");
  EXPECT_EQ(dir->List().size(), 2u);
}

}  // namespace
