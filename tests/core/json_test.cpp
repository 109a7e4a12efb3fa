/*
 * Checks the JSON codec through records whose fields are bound to keys by ORBIX_JSON_FIELDS.
 * Encoding is compared as exact text, so field order and null handling are part of the contract.
 * Decoding is checked for key matching, type strictness, fields left alone and a limit on nesting.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"

namespace {

struct Inner {
  int n = 0;
  ORBIX_JSON_FIELDS(JSON_FIELD(Inner, n, "n"))
};

struct Rec {
  // Unset encodes as null, while a set but empty list encodes as [].
  std::optional<std::vector<std::string>> users;
  std::string idType;
  int64_t version = 0;
  bool flag = false;
  std::vector<Inner> items;
  // Holds a JSON value as text: key order is kept, spaces between tokens are dropped on decoding,
  // and empty text encodes as null.
  core::json::Raw data;
  ORBIX_JSON_FIELDS(JSON_FIELD(Rec, users, "users"), JSON_FIELD(Rec, idType, "idType"),
                    JSON_FIELD(Rec, version, "version"), JSON_FIELD(Rec, flag, "flag"),
                    JSON_FIELD(Rec, items, "items"), JSON_FIELD(Rec, data, "data"))
};

}  // namespace

TEST(JsonCodec, EncodesEveryFieldInDeclarationOrder) {
  Rec r;
  r.idType = "ID";
  EXPECT_EQ(core::json::Encode(r),
            R"({"users":null,"idType":"ID","version":0,"flag":false,"items":[],"data":null})");
  r.users.emplace();
  r.data.text = R"({"z":1,"a":2})";
  EXPECT_EQ(core::json::Encode(r),
            R"({"users":[],"idType":"ID","version":0,"flag":false,"items":[],"data":{"z":1,"a":2}})");
}

TEST(JsonCodec, EscapesMarkupCharactersInText) {
  Rec r;
  // The last three bytes are U+2028, the line separator, which must come out as an escape like the
  // markup characters.
  r.idType = "<a>&b\xE2\x80\xA8";
  EXPECT_NE(core::json::Encode(r).find(R"("idType":"\u003ca\u003e\u0026b\u2028")"), std::string::npos);
  auto back = core::json::Decode<Rec>(core::json::Encode(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->idType, r.idType);
}

TEST(JsonCodec, DecodesExactKeyFirstThenAnyCase) {
  // "IDTYPE" comes first, yet the exact key wins; "VERSION" and "N" have no exact rival and match
  // by case-insensitive name. "Unknown" is skipped without an error.
  auto r = core::json::Decode<Rec>(R"({"IDTYPE":"upper","idType":"exact","VERSION":7,"Unknown":1,"items":[{"N":3}]})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->idType, "exact");
  EXPECT_EQ(r->version, 7);
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0].n, 3);
  EXPECT_FALSE(r->users.has_value());
}

TEST(JsonCodec, RejectsWrongTypes) {
  const char* bad[] = {
      R"({"idType":5})",        R"({"version":"5"})",   R"({"version":1.5})", R"({"flag":"true"})",
      R"({"users":"alice"})",   R"({"items":[{"n":"x"}]})", R"([1,2])",        R"({"version":1)",
  };
  for (const char* text : bad) EXPECT_FALSE(core::json::Decode<Rec>(text)) << text;
}

TEST(JsonCodec, NullAndAbsentLeaveFieldsEmpty) {
  Rec r;
  r.idType = "kept";
  ASSERT_TRUE(core::json::DecodeInto(R"({"users":null,"idType":null,"data":{"b":[1, 2]}})", r));
  // A null does not reset the field: DecodeInto keeps what the record held before.
  EXPECT_EQ(r.idType, "kept");
  EXPECT_FALSE(r.users.has_value());
  EXPECT_EQ(r.data.text, R"({"b":[1,2]})");
}

// Outside text must not choose the recursion depth of copying and writing a value: a frame of
// nothing but brackets used to exhaust the stack.
TEST(JsonCodec, RefusesNestingDeeperThanAnyRecordNeeds) {
  const int depth = 100000;
  for (const std::string& data : {std::string(depth, '[') + std::string(depth, ']'),
                                  [&] {
                                    std::string s;
                                    for (int i = 0; i < depth; ++i) s += R"({"a":)";
                                    return s + "1" + std::string(depth, '}');
                                  }()}) {
    auto deep = core::json::Decode<Rec>(R"({"idType":"x","data":)" + data + "}");
    ASSERT_FALSE(deep);
    EXPECT_NE(deep.error().Message().find("nested deeper than"), std::string::npos) << deep.error().Message();
  }
  // Brackets inside texts do not count; ordinary nesting still decodes.
  auto inText = core::json::Decode<Rec>(R"({"idType":")" + std::string(1000, '[') + R"(\"]","data":[[[1]]]})");
  // The escaped quote must not end the string early, or the bracket after it would be taken for
  // structure.
  ASSERT_TRUE(inText) << inText.error().Message();
  EXPECT_EQ(inText->idType, std::string(1000, '[') + "\"]");
  EXPECT_EQ(inText->data.text, "[[[1]]]");
  // Two hundred arrays inside the record's own object must pass, so the limit cannot be lower than
  // that.
  EXPECT_TRUE(core::json::Decode<Rec>(R"({"data":)" + std::string(200, '[') + std::string(200, ']') + "}"));
}
