// The registered groups must be exactly the published RFC 5054 groups.
#define OPENSSL_SUPPRESS_DEPRECATED  // the SRP group table is only reachable through deprecated calls
#include "srp/group.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/srp.h>

namespace srp {
namespace {

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
BnPtr NewBn() { return BnPtr(BN_new(), &BN_free); }

// Miller-Rabin with fixed small bases: enough to catch a mistyped digit in a published prime.
bool ProbablyPrime(const BIGNUM* n) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  BnPtr nm1 = NewBn(), d = NewBn(), a = NewBn(), y = NewBn();
  BN_sub(nm1.get(), n, BN_value_one());
  int s = 0;
  while (!BN_is_bit_set(nm1.get(), s)) ++s;
  BN_rshift(d.get(), nm1.get(), s);
  for (BN_ULONG base : {2, 3, 5}) {
    BN_set_word(a.get(), base);
    BN_mod_exp(y.get(), a.get(), d.get(), n, ctx.get());
    if (BN_is_one(y.get()) || BN_cmp(y.get(), nm1.get()) == 0) continue;
    bool witness = true;
    for (int r = 1; r < s && witness; ++r) {
      BN_mod_sqr(y.get(), y.get(), n, ctx.get());
      if (BN_cmp(y.get(), nm1.get()) == 0) witness = false;
    }
    if (witness) return false;
  }
  return true;
}

struct Expected {
  int key;
  const char* rfcId;
  int bits;
  unsigned g;
  const char* label;
  int exponentSize;
};

TEST(SrpGroups, RegistryHoldsExactlyTheFiveRfc5054Groups) {
  const Expected table[] = {
      {3, "2048", 2048, 2, "5054A2048", 27}, {4, "3072", 3072, 5, "5054A3072", 32},
      {5, "4096", 4096, 5, "5054A4096", 38}, {6, "6144", 6144, 5, "5054A6144", 43},
      {7, "8192", 8192, 19, "5054A8192", 48},
  };
  ASSERT_EQ(RegisteredGroups().size(), 5u);
  EXPECT_EQ(RegisteredGroup(1), nullptr);
  EXPECT_EQ(RegisteredGroup(2), nullptr);
  EXPECT_EQ(RegisteredGroup(8), nullptr);

  for (const auto& want : table) {
    SCOPED_TRACE(want.label);
    const Group* group = RegisteredGroup(want.key);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->Label(), want.label);
    EXPECT_EQ(group->ExponentSize(), want.exponentSize);
    EXPECT_EQ(group->g(), BigInt(want.g));
    EXPECT_EQ(group->n().NumBits(), want.bits);
    EXPECT_TRUE(group->PrimeModulus());
    EXPECT_NE(group->Mont(), nullptr);

    const SRP_gN* published = SRP_get_default_gN(want.rfcId);
    ASSERT_NE(published, nullptr);
    EXPECT_EQ(BN_cmp(group->n().get(), published->N), 0);
    EXPECT_EQ(BN_cmp(group->g().get(), published->g), 0);
  }
}

TEST(SrpGroups, ModuliArePrime) {
  for (const auto& [key, group] : RegisteredGroups()) {
    SCOPED_TRACE(group.Label());
    EXPECT_TRUE(ProbablyPrime(group.n().get()));
  }
}

TEST(SrpGroups, SelfTestCatchesAComposite) {
  // The prime check above must be able to fail: flip the low bits of the 2048-bit prime.
  BnPtr n(BN_dup(RegisteredGroup(3)->n().get()), &BN_free);
  BN_sub_word(n.get(), 2);
  EXPECT_FALSE(ProbablyPrime(n.get()));
}

}  // namespace
}  // namespace srp
