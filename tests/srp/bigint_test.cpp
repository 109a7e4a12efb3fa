/*
 * Pins how BigInt converts to and from hex text and bytes, which decides what gets hashed in SRP,
 * and that a copy can change without touching its source.
 */
#include "srp/bigint.hpp"

#include <gtest/gtest.h>

namespace srp {
namespace {

TEST(SrpNumberFromString, ReadsHexWithPrefixAndBlanks) {
  const BigInt bare = NumberFromString("1a2B3c4D5e6f");
  ASSERT_EQ(bare.ToHex(), "1a2b3c4d5e6f");
  // Blanks go before the prefix is looked for, so "0 x1a" still starts with 0x.
  for (const char* text : {"0x1a2B3c4D5e6f", " 0x1a2B 3c4D  5e6f ", "1a2B3c4D5e6f ", "0 x1a2B3c4D5e6f"}) {
    EXPECT_EQ(NumberFromString(text), bare) << text;
  }
}

TEST(SrpNumberFromString, TextsThatAreNotHexGiveZero) {
  // The prefix is removed once and only in lower case, so 0X1a2b and 0x0x12 still hold an x and
  // give zero.
  for (const char* text : {"", " ", "0x", "0X1a2b", "-1a", "12g4", "0x0x12"}) {
    EXPECT_TRUE(NumberFromString(text).IsZero()) << text;
  }
}

TEST(SrpBigInt, BytesAreMinimalBigEndian) {
  EXPECT_TRUE(BigInt().ToBytes().empty());
  EXPECT_TRUE(NumberFromString("0000").ToBytes().empty());
  EXPECT_EQ(NumberFromString("000a0b0c").ToBytes(), (Bytes{0x0a, 0x0b, 0x0c}));
  EXPECT_EQ(NumberFromString("100").ToBytes(), (Bytes{0x01, 0x00}));

  const Bytes padded{0x00, 0x00, 0x7f, 0x00, 0x01};
  const BigInt x = BigInt::FromBytes(padded);
  EXPECT_EQ(x, BigInt(0x7f0001));
  EXPECT_EQ(x.ToBytes(), (Bytes{0x7f, 0x00, 0x01}));
  EXPECT_TRUE(BigInt::FromBytes(Bytes{0, 0, 0}).IsZero());
}

TEST(SrpBigInt, CopiesAreIndependent) {
  BigInt a(5);
  BigInt b = a;
  b = BigInt(7);
  EXPECT_EQ(a, BigInt(5));
  b = BigInt();
  EXPECT_TRUE(b.IsZero());
  EXPECT_EQ(b.ToHex(), "0");
}

}  // namespace
}  // namespace srp
