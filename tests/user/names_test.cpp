#include <gtest/gtest.h>

#include "user/names.hpp"
#include "user/user_ctx.hpp"

namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

struct FoldCase {
  const char* a;
  const char* b;
  bool folded;     // Linux: same under Unicode simple case folding
  bool upperCased; // Windows: same under the system's ordinal upper-casing
};

TEST(UserNames, SameUsernameComparesTheWayTheSystemComparesAccountNames) {
  const FoldCase cases[] = {
      {"Administrator", "administrator", true, true},
      {"ALICE", "alice", true, true},
      {"alice", "alicf", false, false},
      {"alice", "alice2", false, false},
      {"", "", true, true},
      {"", "a", false, false},
      {"ÉLODIE", "élodie", true, true},             // Latin-1 letters
      {"ΣΟΦΊΑ", "σοφία", true, true},               // Greek
      // Windows' upper-case table (the one its ordinal comparison uses) leaves final sigma and
      // the title-case digraph as they are.
      {"σοφίας", "ΣΟΦΊΑΣ", true, false},            // final sigma
      {"ǅemal", "ǆemal", true, false},              // title-case digraph
      {"ǄEMAL", "ǆemal", true, true},               // the small digraph has the capital
      {"Жанна", "жАННА", true, true},               // Cyrillic
      {"straße", "STRASSE", false, false},          // ß -> ss is full folding only
      {"İlker", "ilker", false, false},             // dotted capital I is neither folded nor upper-cased to I
      {"cafe\xCC\x81", "café", false, false},       // no normalisation
      // Where folding and upper-casing part: signs that fold to a letter but are not a letter's capital.
      {"\xE2\x84\xAA" "ate", "kate", true, false},   // KELVIN SIGN
      {"\xE2\x84\xA6" "mega", "ωmega", true, false}, // OHM SIGN
      {"\xE2\x84\xAA" "ate", "Kate", true, false},
      // Bytes that are not UTF-8 compare as themselves, wherever they stand.
      {"\xFF" "a", "\xFE" "a", false, false},
      {"\xFF" "A", "\xFF" "a", true, true},
      {"b\xFF" "A\xC3", "B\xFF" "a\xC3", true, true},
      {"b\xFF" "A", "b" "A\xFF", false, false},
      {"\xC3", "\xC3\x83", false, false},            // a cut sequence is not the whole character
      {"\xC3" "a", "\xEF\xBF\xBD" "a", false, false}, // nor the replacement character
  };
  for (const auto& c : cases) {
    const bool want = kWindows ? c.upperCased : c.folded;
    EXPECT_EQ(user::SameUsername(c.a, c.b), want) << c.a << " vs " << c.b;
    EXPECT_EQ(user::SameUsername(c.b, c.a), want) << c.b << " vs " << c.a;
  }
}

struct RenameCase {
  const char* name;
  int i;
  const char* want;
};

TEST(UserNames, NameForRenameStaysWithinTwentyBytes) {
  const RenameCase cases[] = {
      {"bob", 0, "bob"},
      {"bob", 1, "bob-1"},
      {"abcdefghijklmnopqrst", 0, "abcdefghijklmnopqrst"},  // i = 0 is the name itself
      {"abcdefghijklmnopqrst", 12, "abcdefghijklmnopq-12"},
      {"abcdefghijklmnopqrst", 999, "abcdefghijklmnop-999"},
      {"abcdefghijklmnopqr", 1, "abcdefghijklmnopqr-1"},  // exactly 20 bytes
      // Two-byte letters: cut by whole characters.
      {"éééééééééééé", 1, "ééééééééé-1"},  // 24 bytes + 2 -> 9 letters (18 bytes) + "-1"
      // Three-byte letters: an excess of 2 bytes removes one whole letter, leaving 19 bytes.
      {"日本語日本語", 1, "日本語日本語-1"},       // 18 + 2 = 20, untouched
      {"日本語日本語日", 1, "日本語日本語-1"},     // 21 + 2 = 23: drop one letter
      {"日本語日本語日", 10, "日本語日本-10"},    // 21 + 3 = 24: 4 bytes over -> two letters (6 bytes)
      {"a日本語日本語", 1, "a日本語日本-1"},       // 19 + 2 = 21: one byte over -> a whole letter
      // Four-byte characters.
      {"😀😀😀😀😀", 1, "😀😀😀😀-1"},
  };
  for (const auto& c : cases) {
    auto got = user::NameForRename("{}-{}", c.name, c.i);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name << " " << c.i;
    EXPECT_LE(got->size(), user::kMaxUsernameBytes);
  }
}

TEST(UserNames, NameForRenameShortensAPatternThatUsesTheNameTwice) {
  auto got = user::NameForRename("{0}.{0}-{1}", "abcdefghij", 1);
  ASSERT_TRUE(got);
  EXPECT_LE(got->size(), user::kMaxUsernameBytes);
  EXPECT_EQ(*got, "abcdefg.abcdefg-1");  // 23 bytes: the name loses 3
}

TEST(UserNames, NameForRenameRejectsAnUnusablePattern) {
  EXPECT_FALSE(user::NameForRename("{}-{}-{}", "bob", 1));
  EXPECT_FALSE(user::NameForRename("{", "bob", 1));
}

TEST(UserNames, UserInfoConvertsFieldByField) {
  protocol::UserInfo info{"id-1", "alice", "Alice A", "argon2", "m=1", "verifier", "salt", "Disabled",
                          1001,   1002,    "totp",    "general", 7};
  db::UserCtx u = user::ToUserCtx(info);
  EXPECT_EQ(u, (db::UserCtx{"id-1", "alice", "Alice A", "argon2", "m=1", "verifier", "salt", "Disabled", 1001, 1002,
                            "totp", "general", 7}));
  EXPECT_FALSE(user::IsEnabled(u));
  for (const char* status : {"Active", "", "disabled", "Locked"}) {
    u.UserStatus = status;
    EXPECT_TRUE(user::IsEnabled(u)) << status;
  }
}

}  // namespace
