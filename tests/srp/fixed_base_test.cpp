#include "srp/fixed_base.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include "srp/group.hpp"

namespace srp {
namespace {

struct BnFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
Bn NewBn() { return Bn(BN_new()); }

struct CtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};

// 2^bits - 1, 2^(bits-1), and the like, as exponents at the edges of the table.
Bn PowerOfTwoPlus(int bits, long add) {
  Bn e = NewBn();
  BN_set_bit(e.get(), bits);
  if (add < 0) {
    BN_sub_word(e.get(), static_cast<BN_ULONG>(-add));
  } else {
    BN_add_word(e.get(), static_cast<BN_ULONG>(add));
  }
  return e;
}

// g^e from the table against OpenSSL's plain exponentiation, for every registered group and
// exponents at the window and length edges as well as random ones.
TEST(FixedBasePowers, MatchesPlainExponentiationInEveryGroup) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  for (const auto& [key, group] : RegisteredGroups()) {
    SCOPED_TRACE(group.Label());
    const int bits = std::max(group.ExponentSize(), 32) * 8;
    std::vector<Bn> exps;
    for (BN_ULONG w : {0UL, 1UL, 2UL, 15UL, 16UL, 17UL, 255UL, 0xF0F0UL}) {
      exps.push_back(NewBn());
      BN_set_word(exps.back().get(), w);
    }
    exps.push_back(PowerOfTwoPlus(bits, -1));      // every bit set
    exps.push_back(PowerOfTwoPlus(bits - 1, 0));   // only the top bit
    exps.push_back(PowerOfTwoPlus(bits - 4, -1));  // all but the top window
    for (int i = 0; i < 6; ++i) {
      exps.push_back(NewBn());
      BN_rand(exps.back().get(), bits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    }
    Bn got = NewBn(), want = NewBn();
    for (const Bn& e : exps) {
      ASSERT_TRUE(group.PowG(got.get(), e.get(), ctx.get()));
      ASSERT_EQ(BN_mod_exp(want.get(), group.g().get(), e.get(), group.n().get(), ctx.get()), 1);
      char* hex = BN_bn2hex(e.get());
      EXPECT_EQ(BN_cmp(got.get(), want.get()), 0) << "exponent " << hex;
      OPENSSL_free(hex);
    }
    // Longer than the table: Group falls back and is still right.
    Bn longer = PowerOfTwoPlus(bits, 5);
    ASSERT_TRUE(group.PowG(got.get(), longer.get(), ctx.get()));
    ASSERT_EQ(BN_mod_exp(want.get(), group.g().get(), longer.get(), group.n().get(), ctx.get()), 1);
    EXPECT_EQ(BN_cmp(got.get(), want.get()), 0);
  }
}

// A table whose length is not whole bytes, on a small modulus with a base above it: exponents
// up to the length work, one bit more is refused rather than cut off.
TEST(FixedBasePowers, RefusesExponentsBeyondItsLength) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn n = PowerOfTwoPlus(127, -1);  // 2^127 - 1, odd
  Bn base = NewBn();
  BN_set_word(base.get(), 3);
  BN_add(base.get(), base.get(), n.get());  // n + 3: the table reduces it first
  std::unique_ptr<BN_MONT_CTX, decltype(&BN_MONT_CTX_free)> mont(BN_MONT_CTX_new(), &BN_MONT_CTX_free);
  ASSERT_EQ(BN_MONT_CTX_set(mont.get(), n.get(), ctx.get()), 1);
  FixedBasePowers powers(base.get(), n.get(), mont.get(), 20);

  Bn got = NewBn(), want = NewBn(), three = NewBn();
  BN_set_word(three.get(), 3);
  for (long add : {-1L, -0x5A5AL}) {
    Bn e = PowerOfTwoPlus(20, add);
    ASSERT_TRUE(powers.Pow(got.get(), e.get(), ctx.get()));
    ASSERT_EQ(BN_mod_exp(want.get(), three.get(), e.get(), n.get(), ctx.get()), 1);
    EXPECT_EQ(BN_cmp(got.get(), want.get()), 0) << add;
  }
  Bn tooLong = PowerOfTwoPlus(20, 0);
  EXPECT_FALSE(powers.Pow(got.get(), tooLong.get(), ctx.get()));
  Bn wayTooLong = PowerOfTwoPlus(40, 0);
  EXPECT_FALSE(powers.Pow(got.get(), wayTooLong.get(), ctx.get()));
}

}  // namespace
}  // namespace srp
