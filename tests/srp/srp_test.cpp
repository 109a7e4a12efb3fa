/*
 * Checks the SRP engine in both roles against a reference written separately on raw BIGNUM and EVP
 * calls. An exchange runs in order: each side publishes its ephemeral value, takes the other's
 * through SetOthersPublic, makes the key, then M, and last the proofs. The fixture supplies group
 * 3 with a random x, its verifier v and a fixed k, while Expect turns the public values and S into
 * the hashes the engine must produce. Other tests cover refused public values, steps taken too
 * early or with parts missing, moved engines, threads and the length of the secrets.
 */
#include "srp/srp.hpp"

#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace srp {

// Reads the engine's intermediate values so they can be checked against the reference below.
struct SRPInspector {
  // These are references into the engine, so they must not outlive it and they follow its later
  // changes.
  static const BigInt& u(const SRP& s) { return s.u_; }
  static const BigInt& S(const SRP& s) { return s.premasterKey_; }
  static const BigInt& k(const SRP& s) { return s.k_; }
  static const BigInt& secret(const SRP& s) { return s.ephemeralPrivate_; }
};

namespace {

using I = SRPInspector;

// ---- An independent reference written from the formulas, on raw BIGNUM and EVP. ----

struct BnFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};

// Sole owner of a BIGNUM: it can be moved but not copied, and building one from a BIGNUM or BigInt
// duplicates the number, so reference arithmetic does not write into the engine.
struct Bn {
  Bn() : p(BN_new()) {}
  explicit Bn(const BIGNUM* x) : p(BN_dup(x)) {}
  explicit Bn(const BigInt& x) : p(BN_dup(x.get())) {}
  static Bn Random(int bytes) {
    std::vector<unsigned char> buf(bytes);
    RAND_bytes(buf.data(), bytes);
    Bn out;
    BN_bin2bn(buf.data(), bytes, out.get());
    return out;
  }
  static Bn Word(BN_ULONG w) {
    Bn out;
    BN_set_word(out.get(), w);
    return out;
  }
  BIGNUM* get() const { return p.get(); }
  BigInt Big() const {
    std::vector<unsigned char> buf(BN_num_bytes(get()));
    BN_bn2bin(get(), buf.data());
    return BigInt::FromBytes(buf);
  }
  std::unique_ptr<BIGNUM, BnFree> p;
};

struct RefCtx {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> c{BN_CTX_new(), &BN_CTX_free};
  BN_CTX* get() const { return c.get(); }
};

// Big-endian without leading zeros, so 2 becomes the single byte 02 and zero becomes no bytes at
// all. This is the form in which numbers enter the hashes.
Bytes Minimal(const BIGNUM* x) {
  Bytes out(BN_num_bytes(x));
  BN_bn2bin(x, out.data());
  return out;
}

// The parts are joined with no lengths or separators between them, so their order and exact bytes
// decide the digest.
Bytes Sha(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(all.data(), all.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bn FromDigest(const Bytes& d) {
  Bn out;
  BN_bin2bn(d.data(), static_cast<int>(d.size()), out.get());
  return out;
}

Bn ModExp(const BIGNUM* base, const BIGNUM* e, const BIGNUM* n) {
  RefCtx ctx;
  Bn out;
  BN_mod_exp(out.get(), base, e, n, ctx.get());
  return out;
}

// What the other side of an exchange must compute.
struct Reference {
  // The digests u, K, M and proof are full 32-byte values with any leading zero kept, while S is
  // in minimal form.
  Bytes u, S, K, M, proof;
};

Reference Expect(const Group& group, const BIGNUM* A, const BIGNUM* B, const BIGNUM* S, const Bytes& salt,
                 std::string_view identity) {
  Reference r;
  r.u = Sha({Minimal(A), Minimal(B)});
  r.S = Minimal(S);
  r.K = Sha({r.S});
  Bytes hn = Sha({Minimal(group.n().get())});
  const Bytes hg = Sha({Minimal(group.g().get())});
  // The XOR of the hashes of N and g is not used directly; the next line hashes it once more
  // before it goes into M.
  for (size_t i = 0; i < hn.size(); ++i) hn[i] ^= hg[i];
  r.M = Sha({Sha({hn}), Sha({Text(identity)}), salt, Minimal(A), Minimal(B), r.K});
  r.proof = Sha({Minimal(A), r.M, r.K});
  return r;
}

// ---- Fixture: the pipe's setting, group 3 with a fixed k and a password-derived x. ----

constexpr std::string_view kFixedK = "5b9e8ef059c6b32ea59fc1d322d37f04aa30bae5aa9003b8321e21ddb04e300";
constexpr std::string_view kIdentity = "3f1c2a9e-user";

class SrpExchange : public ::testing::Test {
 protected:
  const Group& group = *RegisteredGroup(3);
  const BIGNUM* N = group.n().get();
  const BIGNUM* g = group.g().get();
  Bn x = Bn::Random(32);
  // Members are initialised in declaration order, so N, g and x must stay above v.
  Bn v = ModExp(g, x.get(), N);
  Bn k = Bn(NumberFromString(kFixedK));
  Bytes salt = NumberFromString("00c0ffee0123").ToBytes();

  // The client's S = (B - k*v)^(a + u*x) mod N.
  Bn ClientS(const BIGNUM* a, const BIGNUM* B, const Bytes& u) {
    RefCtx ctx;
    Bn base, e;
    BN_mod_mul(base.get(), k.get(), v.get(), N, ctx.get());
    // B can be smaller than k*v mod N; BN_mod_sub brings the difference back into 0 to N - 1.
    BN_mod_sub(base.get(), B, base.get(), N, ctx.get());
    // The exponent u*x + a is kept as a whole number. Reducing it mod N would give another power,
    // since powers of g do not repeat with period N.
    BN_mul(e.get(), FromDigest(u).get(), x.get(), ctx.get());
    BN_add(e.get(), e.get(), a);
    return ModExp(base.get(), e.get(), N);
  }

  // The server's S = (v^u * A)^b mod N.
  Bn ServerS(const BIGNUM* b, const BIGNUM* A, const Bytes& u) {
    // Here v^u * A is g^(u*x + a), so raising it to b gives g^(b*(a + u*x)), the same number the
    // client reaches from g^b.
    RefCtx ctx;
    Bn base = ModExp(v.get(), FromDigest(u).get(), N);
    BN_mod_mul(base.get(), base.get(), A, N, ctx.get());
    return ModExp(base.get(), b, N);
  }

  SRP Server() {
    // The second value is set when creation succeeded and carries an error otherwise. A structured
    // binding is not moved by a plain return, so the move below is written out.
    auto [s, err] = NewSRPServer(&group, v.Big(), k.Big());
    EXPECT_TRUE(err.has_value()) << err.error().Message();
    return std::move(s);
  }
};

TEST_F(SrpExchange, ServerMatchesAnIndependentClient) {
  // a = 1 makes A = 2, a one-byte value: it must be hashed as one byte even when it
  // arrives padded to the width of N.
  for (bool tiny : {false, true}) {
    SCOPED_TRACE(tiny ? "A = 2" : "random A");
    const Bn a = tiny ? Bn::Word(1) : Bn::Random(32);
    SRP server = Server();
    const Bn A = ModExp(g, a.get(), N);
    // For A = 2 this is 255 zero bytes and then 02. FromBytes must drop the zeros, otherwise u, M
    // and the proof would be hashed over 256 bytes instead of one.
    Bytes padded(BN_num_bytes(N));
    BN_bn2binpad(A.get(), padded.data(), static_cast<int>(padded.size()));
    ASSERT_TRUE(server.SetOthersPublic(BigInt::FromBytes(padded)).has_value());

    const Bn B(server.EphemeralPublic());
    {  // B = k*v + g^b mod N
      RefCtx ctx;
      Bn kv, want;
      BN_mod_mul(kv.get(), k.get(), v.get(), N, ctx.get());
      BN_mod_add(want.get(), kv.get(), ModExp(g, I::secret(server).get(), N).get(), N, ctx.get());
      EXPECT_EQ(BN_cmp(B.get(), want.get()), 0);
    }

    const Bytes u = Sha({Minimal(A.get()), Minimal(B.get())});
    // S is worked out with the client's formula, so a match shows that both roles arrive at one
    // value, not just that the same steps were repeated.
    const Bn S = ClientS(a.get(), B.get(), u);
    const Reference want = Expect(group, A.get(), B.get(), S.get(), salt, kIdentity);

    auto key = server.Key();
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    EXPECT_EQ(I::u(server), BigInt::FromBytes(want.u));  // a hash with a leading zero byte is the same u
    EXPECT_EQ(I::S(server).ToBytes(), want.S);
    EXPECT_EQ(*key, want.K);
    EXPECT_EQ(key->size(), 32u);
    // M needs the key, and the check of the client's proof needs M, so these calls keep this
    // order.
    auto m = server.M(salt, kIdentity);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    EXPECT_EQ(*m, want.M);
    EXPECT_TRUE(server.GoodClientProof(want.proof));
    EXPECT_EQ(server.ClientProof().value(), want.proof);
    EXPECT_EQ(server.Key().value(), want.K);  // again for the channel, from the cache
  }
}

TEST_F(SrpExchange, ClientMatchesAnIndependentServer) {
  auto [client, err] = NewSRPClient(&group, x.Big(), k.Big());
  ASSERT_TRUE(err.has_value()) << err.error().Message();
  const Bn A(client.EphemeralPublic());
  EXPECT_EQ(BN_cmp(A.get(), ModExp(g, I::secret(client).get(), N).get()), 0);

  const Bn b = Bn::Random(32);
  Bn B;
  {
    RefCtx ctx;
    Bn kv;
    BN_mod_mul(kv.get(), k.get(), v.get(), N, ctx.get());
    BN_mod_add(B.get(), kv.get(), ModExp(g, b.get(), N).get(), N, ctx.get());
  }
  ASSERT_TRUE(client.SetOthersPublic(B.Big()).has_value());

  const Bytes u = Sha({Minimal(A.get()), Minimal(B.get())});
  const Bn S = ServerS(b.get(), A.get(), u);
  const Reference want = Expect(group, A.get(), B.get(), S.get(), salt, kIdentity);

  // Key() comes first because making the key also calculates u and S, which the next two checks
  // read.
  EXPECT_EQ(client.Key().value(), want.K);
  EXPECT_EQ(I::u(client), BigInt::FromBytes(want.u));
  EXPECT_EQ(I::S(client).ToBytes(), want.S);

  // Until the server's proof is accepted, the guarded form refuses.
  auto early = client.ClientProof();
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Message(), "don't construct client proof until server is proved");

  // This form takes the salt and identity and gives the proof although the server is not yet
  // proved. It does not lift the guard on ClientProof().
  EXPECT_EQ(client.ClientProofBeforeServer(salt, kIdentity).value(), want.proof);
  // One flipped bit must be refused, and the refusal must neither unlock ClientProof() nor stop
  // the right M from being accepted afterwards.
  Bytes wrongM = want.M;
  wrongM.back() ^= 1;
  EXPECT_FALSE(client.GoodServerProof(wrongM));
  EXPECT_FALSE(client.ClientProof().has_value());
  EXPECT_TRUE(client.GoodServerProof(want.M));
  EXPECT_EQ(client.ClientProof().value(), want.proof);
}

TEST_F(SrpExchange, ClientAndServerEnginesAgree) {
  struct Case {
    const char* name;
    std::optional<BigInt> k;
  };
  for (const Case& c : {Case{"fixed k", k.Big()}, Case{"k from the group", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    auto [server, serr] = NewSRPServer(&group, v.Big(), c.k);
    auto [client, cerr] = NewSRPClient(&group, x.Big(), c.k);
    ASSERT_TRUE(serr.has_value());
    ASSERT_TRUE(cerr.has_value());
    if (!c.k) {
      // Without a given k both engines derive it as the hash of N and g. Here g goes in as its one
      // byte 02, not padded to the width of N.
      const Bytes want = Sha({Minimal(N), Minimal(g)});
      EXPECT_EQ(I::k(server).ToBytes(), want);
      EXPECT_EQ(I::k(client).ToBytes(), want);
    }

    ASSERT_TRUE(server.SetOthersPublic(client.EphemeralPublic()).has_value());
    ASSERT_TRUE(client.SetOthersPublic(server.EphemeralPublic()).has_value());
    const Bytes key = server.Key().value();
    EXPECT_EQ(client.Key().value(), key);
    EXPECT_EQ(I::S(client), I::S(server));

    // The server makes M before it can judge the client's proof.
    const Bytes proof = client.ClientProofBeforeServer(salt, kIdentity).value();
    // Too early, so even the right proof is refused; the same bytes pass once M exists.
    EXPECT_FALSE(server.GoodClientProof(proof));
    const Bytes serverM = server.M(salt, kIdentity).value();
    EXPECT_TRUE(server.GoodClientProof(proof));
    EXPECT_TRUE(client.GoodServerProof(serverM));
  }
}

TEST_F(SrpExchange, EachInstanceHasItsOwnSecret) {
  SRP one = Server();
  SRP two = Server();
  EXPECT_FALSE(one.EphemeralPublic() == two.EphemeralPublic());
  const Bn a = Bn::Random(32);
  const BigInt A = ModExp(g, a.get(), N).Big();
  ASSERT_TRUE(one.SetOthersPublic(A).has_value());
  ASSERT_TRUE(two.SetOthersPublic(A).has_value());
  // The verifier, k and A are the same for both, so only the fresh secret b can make the keys
  // differ.
  EXPECT_NE(one.Key().value(), two.Key().value());
}

TEST_F(SrpExchange, SaltIsHashedInItsMinimalForm) {
  ASSERT_EQ(salt, (Bytes{0xc0, 0xff, 0xee, 0x01, 0x23}));
  SRP server = Server();
  const Bn a = Bn::Random(32);
  const Bn A = ModExp(g, a.get(), N);
  ASSERT_TRUE(server.SetOthersPublic(A.Big()).has_value());
  const Bn B(server.EphemeralPublic());
  const Bytes u = Sha({Minimal(A.get()), Minimal(B.get())});
  const Bn S = ClientS(a.get(), B.get(), u);
  ASSERT_TRUE(server.Key().has_value());

  const Bytes m = server.M(salt, kIdentity).value();
  EXPECT_EQ(m, Expect(group, A.get(), B.get(), S.get(), salt, kIdentity).M);
  // One leading zero byte in the salt gives another M, so both ends must agree on the minimal
  // form.
  EXPECT_NE(m, Expect(group, A.get(), B.get(), S.get(), Bytes{0x00, 0xc0, 0xff, 0xee, 0x01, 0x23}, kIdentity).M);

  // The first M stays, whatever later arguments are.
  EXPECT_EQ(server.M(Bytes{1, 2, 3}, "someone else").value(), m);
}

TEST_F(SrpExchange, ClientProofMustMatchExactly) {
  SRP server = Server();
  auto [client, cerr] = NewSRPClient(&group, x.Big(), k.Big());
  ASSERT_TRUE(server.SetOthersPublic(client.EphemeralPublic()).has_value());
  ASSERT_TRUE(client.SetOthersPublic(server.EphemeralPublic()).has_value());
  ASSERT_TRUE(server.Key().has_value());
  ASSERT_TRUE(client.Key().has_value());
  ASSERT_TRUE(server.M(salt, kIdentity).has_value());
  const Bytes proof = client.ClientProofBeforeServer(salt, kIdentity).value();

  // The wrong proofs stay close to the right one: one flipped bit at either end, or one byte too
  // few or too many. A comparison that stopped at the shorter length would accept the wrong
  // lengths.
  Bytes lastByte = proof;
  lastByte.back() ^= 0x01;
  Bytes firstByte = proof;
  firstByte.front() ^= 0x80;
  Bytes longer = proof;
  longer.push_back(0);
  const struct {
    const char* name;
    Bytes proof;
  } wrong[] = {
      {"empty", {}},
      {"one byte short", Bytes(proof.begin(), proof.end() - 1)},
      {"one byte long", longer},
      {"last byte differs", lastByte},
      {"first byte differs", firstByte},
  };
  for (const auto& w : wrong) EXPECT_FALSE(server.GoodClientProof(w.proof)) << w.name;
  EXPECT_TRUE(server.GoodClientProof(proof));

  // A client engine never accepts a client proof.
  EXPECT_FALSE(client.GoodClientProof(proof));
}

TEST_F(SrpExchange, IdentityIsHashedExactlyAsGiven) {
  // The server is fixed to User-1 and only the client's identity varies, so the second run fails
  // on letter case alone.
  auto run = [&](std::string_view identity) {
    auto [server, serr] = NewSRPServer(&group, v.Big(), k.Big());
    auto [client, cerr] = NewSRPClient(&group, x.Big(), k.Big());
    EXPECT_TRUE(server.SetOthersPublic(client.EphemeralPublic()).has_value());
    EXPECT_TRUE(client.SetOthersPublic(server.EphemeralPublic()).has_value());
    EXPECT_TRUE(server.Key().has_value());
    EXPECT_TRUE(client.Key().has_value());
    EXPECT_TRUE(server.M(salt, "User-1").has_value());
    return server.GoodClientProof(client.ClientProofBeforeServer(salt, identity).value());
  };
  EXPECT_TRUE(run("User-1"));
  EXPECT_FALSE(run("user-1"));
}

// ---- Refused public values and the bad state. ----

TEST_F(SrpExchange, BadPublicValuesAreRefusedForGood) {
  RefCtx ctx;
  Bn twoN;
  BN_lshift1(twoN.get(), N);
  const Bn goodA = ModExp(g, Bn::Random(32).get(), N);
  // All three are 0 mod N. With such an A the server's (v^u * A)^b is 0 whatever v is, so the key
  // would no longer depend on the password.
  const struct {
    const char* name;
    BigInt value;
  } bad[] = {{"zero", BigInt()}, {"N", Bn(N).Big()}, {"2N", twoN.Big()}};

  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    SRP server = Server();
    EXPECT_FALSE(server.IsPublicValid(b.value));
    auto st = server.SetOthersPublic(b.value);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "invalid public exponent");

    // A good value later does not clear the bad state.
    ASSERT_TRUE(server.SetOthersPublic(goodA.Big()).has_value());
    // SetOthersPublic has just reported success for the good value, so that result alone does not
    // mean the engine is usable; the lasting error shows only from here on.
    auto key = server.Key();
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().Message(), "we've got bad data");
    EXPECT_FALSE(server.M(salt, kIdentity).has_value());
    EXPECT_FALSE(server.GoodClientProof(Bytes(32)));
  }

  // A bad value after the key was made takes the key away too.
  SRP server = Server();
  ASSERT_TRUE(server.SetOthersPublic(goodA.Big()).has_value());
  ASSERT_TRUE(server.Key().has_value());
  ASSERT_FALSE(server.SetOthersPublic(BigInt()).has_value());
  EXPECT_EQ(server.Key().error().Message(), "we've got bad data");

  // A client refuses a bad B the same way.
  auto [client, cerr] = NewSRPClient(&group, x.Big(), k.Big());
  EXPECT_EQ(client.SetOthersPublic(twoN.Big()).error().Message(), "invalid public exponent");
  EXPECT_EQ(client.Key().error().Message(), "we've got bad data");
}

TEST(SrpPublicValue, ValueSharingAFactorWithACompositeModulusIsRefused) {
  // 1019 * 1021: a composite modulus is checked with a gcd.
  const Group composite(BigInt(2), BigInt(1019 * 1021), "composite", 32);
  auto [server, err] = NewSRPServer(&composite, BigInt(4), BigInt(3));
  ASSERT_TRUE(err.has_value()) << err.error().Message();
  // 1019 * 5 is below the modulus 1040399 and not zero, yet shares the factor 1019 with it; 1018 =
  // 2 * 509 shares none and is valid.
  EXPECT_FALSE(server.IsPublicValid(BigInt(1019 * 5)));
  EXPECT_FALSE(server.IsPublicValid(BigInt(1021)));
  EXPECT_TRUE(server.IsPublicValid(BigInt(1018)));
  EXPECT_EQ(server.SetOthersPublic(BigInt(1021 * 7)).error().Message(), "invalid public exponent");
}

TEST_F(SrpExchange, KeyBeforeThePeersValueFailsWithoutSpoilingTheExchange) {
  SRP server = Server();
  auto key = server.Key();
  ASSERT_FALSE(key.has_value());
  // Calling too early is an error of order, not bad data: the engine is not marked, and it makes
  // its key once A arrives.
  EXPECT_EQ(key.error().Message(), "failed to calculate u: both A and B must be known to calculate u");
  EXPECT_EQ(server.M(salt, kIdentity).error().Message(), "don't try to prove anything before you have the key");
  EXPECT_EQ(server.ClientProof().error().Message(), "not enough pieces in place to construct client proof");

  ASSERT_TRUE(server.SetOthersPublic(ModExp(g, Bn::Random(32).get(), N).Big()).has_value());
  EXPECT_TRUE(server.Key().has_value());
}

TEST_F(SrpExchange, ServerWithoutVerifierHasNoB) {
  // A zero BigInt counts as no verifier. The engine is still returned, with a zero B, and Key()
  // later reports what is missing.
  auto [server, err] = NewSRPServer(&group, BigInt(), k.Big());
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "v must be known before B can be calculated");
  EXPECT_TRUE(server.EphemeralPublic().IsZero());
  EXPECT_TRUE(server.EphemeralPublic().ToBytes().empty());

  ASSERT_TRUE(server.SetOthersPublic(ModExp(g, Bn::Random(32).get(), N).Big()).has_value());
  EXPECT_EQ(server.Key().error().Message(), "failed to calculate u: both A and B must be known to calculate u");
}

TEST(SrpCreation, MissingGroupOrModulus) {
  // Even without a group an engine comes back, and these calls must answer with false or an error
  // and not follow the null pointer.
  auto [server, serr] = NewSRPServer(nullptr, BigInt(5), BigInt(3));
  EXPECT_EQ(serr.error().Message(), "group not set");
  EXPECT_FALSE(server.IsPublicValid(BigInt(5)));
  EXPECT_EQ(server.Key().error().Message(), "group not set");

  auto [client, cerr] = NewSRPClient(nullptr, BigInt(5));
  EXPECT_EQ(cerr.error().Message(), "group not set");
  EXPECT_TRUE(client.EphemeralPublic().IsZero());

  const Group zeroModulus(BigInt(2), BigInt(), "zero", 32);
  auto [z, zerr] = NewSRPServer(&zeroModulus, BigInt(5), BigInt(3));
  EXPECT_EQ(zerr.error().Message(), "something is wrong if modulus is zero");
  EXPECT_EQ(z.Key().error().Message(), "group has 0 modulus");
}

TEST_F(SrpExchange, ClientWithoutXCannotMakeAKey) {
  // A needs only the client's own secret, so creation succeeds without x; the gap shows when the
  // key is made.
  auto [client, err] = NewSRPClient(&group, BigInt(), k.Big());
  ASSERT_TRUE(err.has_value());
  SRP server = Server();
  ASSERT_TRUE(client.SetOthersPublic(server.EphemeralPublic()).has_value());
  EXPECT_EQ(client.Key().error().Message(), "not enough is known to create Key");
}

TEST_F(SrpExchange, MovedEngineKeepsItsState) {
  SRP server = Server();
  const BigInt B = server.EphemeralPublic();
  SRP moved(std::move(server));
  EXPECT_EQ(moved.EphemeralPublic(), B);
  // This engine already has its own secret and B, which the move assignment must replace.
  SRP other = Server();
  other = std::move(moved);
  EXPECT_EQ(other.EphemeralPublic(), B);
  EXPECT_TRUE(other.IsServer());
}

TEST_F(SrpExchange, ExchangesOnSeveralThreadsShareTheGroup) {
  // Instances on different threads share only the read-only group (and its Montgomery form).
  auto exchanges = [&](bool* ok) {
    *ok = true;
    for (int i = 0; i < 5; ++i) {
      auto [server, serr] = NewSRPServer(&group, v.Big(), k.Big());
      auto [client, cerr] = NewSRPClient(&group, x.Big(), k.Big());
      *ok &= server.SetOthersPublic(client.EphemeralPublic()).has_value() &&
             client.SetOthersPublic(server.EphemeralPublic()).has_value();
      auto sk = server.Key();
      auto ck = client.Key();
      *ok &= sk.has_value() && ck.has_value() && *sk == *ck;
    }
  };
  bool ok1 = false, ok2 = false;
  {
    // Each thread writes only its own flag, and a jthread joins when the block ends, so the flags
    // are read after both have finished.
    std::jthread t1(exchanges, &ok1);
    std::jthread t2(exchanges, &ok2);
  }
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}

// ---- Secret sizes: the larger of the group's exponent size and 32 bytes. ----

TEST(SrpSecret, LengthFollowsTheGroup) {
  // Group 3 asks for 27 bytes and so gets the minimum of 32; group 5 asks for 38 and gets 38.
  const struct {
    int key;
    int bytes;
  } table[] = {{3, 32}, {4, 32}, {5, 38}, {6, 43}, {7, 48}};
  for (const auto& row : table) {
    SCOPED_TRACE(row.key);
    const Group* group = RegisteredGroup(row.key);
    ASSERT_NE(group, nullptr);
    int longest = 0;
    // A secret may start with zero bytes; of four, at least one fills its length.
    for (int i = 0; i < 4; ++i) {
      auto [client, err] = NewSRPClient(group, BigInt(7));
      ASSERT_TRUE(err.has_value());
      EXPECT_FALSE(I::secret(client).IsZero());
      // NumBytes leaves out leading zero bytes. A uniformly random secret falls short about once
      // in 256 times, so all four would do so about once in 2^32 runs.
      longest = std::max(longest, I::secret(client).NumBytes());
    }
    EXPECT_EQ(longest, row.bytes);
  }
}

}  // namespace
}  // namespace srp
