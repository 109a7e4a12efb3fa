/*
 * Runs one SRP-6a exchange for either role on OpenSSL big numbers. newSRP stores v or x, settles
 * k, draws the ephemeral secret and computes this side's public value. SetOthersPublic then admits
 * the peer's value, Key derives u, the shared secret and the session key, and M and the client
 * proof are hashed over that key. The order is binding: M fails without key_, and clientProof
 * fails without m_ and key_. Empty buffers and zero numbers stand for values not made yet, which
 * is how the cached results are recognised.
 */
#include "srp/srp.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "logger/logger.hpp"

namespace srp {

namespace {

// Made on first use: a program that loads this code as a library (the PAM module) gets no
// logger it never writes to.
logger::CLogger& Log() {
  static logger::CLogger& log = logger::New("lib_crypto");
  return log;
}

constexpr std::size_t kDigestSize = 32;

// Takes the oldest queued error, usually the root cause, and drops the rest so that a later
// failure is not described by a stale entry.
std::string OpensslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

// Empties the OpenSSL error queue, so call it straight after the failing operation.
core::Error ArithmeticError(std::string_view what) {
  return core::Errorf("failed to compute {}: {}", what, OpensslError());
}

// The cleanse must come before clear, which sets the size to zero. OPENSSL_cleanse is used because
// a plain memset on dying memory may be optimised away.
void Wipe(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

// Fetched once and kept for the life of the process, which spares a provider lookup for each hash.
const EVP_MD* Sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// Incremental SHA-256 whose failures name the value being fed.
class Hasher {
 public:
  core::Status Write(std::span<const std::uint8_t> data, std::string_view what) {
    // Only a view is kept for Sum's error text, so the name must outlive the hasher; string
    // literals do.
    last_ = what;
    if (!ctx_) {
      ctx_.reset(EVP_MD_CTX_new());
      if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), Sha256(), nullptr) != 1) {
        // Dropping the context makes the next Write start afresh and makes Sum fail instead of
        // finalising a context that was never initialised.
        ctx_.reset();
        return fail(what);
      }
    }
    if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) return fail(what);
    return core::Ok();
  }

  core::Status Write(const BigInt& x, std::string_view what) {
    Bytes bytes = x.ToBytes();
    auto st = Write(bytes, what);
    // The serialised copy may be secret, as with premasterKey_, so it is cleared whether or not
    // the write succeeded.
    Wipe(bytes);
    return st;
  }

  // Ends the hash, so a Hasher yields one digest. With nothing written there is no context, and
  // the result is an error, not the digest of empty input.
  core::Result<Bytes> Sum() {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1) return core::Fail(fail(last_).error());
    out.resize(len);
    return out;
  }

 private:
  static core::Status fail(std::string_view what) {
    return core::Fail(core::Errorf("failed to write {} to hasher: {}", what, OpensslError()));
  }
  struct Free {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  std::string_view last_;
};

core::Result<Bytes> Hash(std::span<const std::uint8_t> data, std::string_view what) {
  Hasher h;
  if (auto st = h.Write(data, what); !st) return core::Fail(st.error());
  return h.Sum();
}

core::Result<Bytes> Hash(const BigInt& x, std::string_view what) {
  Hasher h;
  if (auto st = h.Write(x, what); !st) return core::Fail(st.error());
  return h.Sum();
}

// Reads a digest as a big-endian integer.
void SetFromDigest(BigInt& out, const Bytes& digest) {
  if (BN_bin2bn(digest.data(), static_cast<int>(digest.size()), out.mut()) == nullptr) throw std::bad_alloc();
}

// The list must not be empty, since std::max has no result for one.
int maxInt(std::initializer_list<int> values) { return std::max(values); }

// Byte-wise exclusive or over the common length of a and b.
Bytes safeXORBytes(const Bytes& a, const Bytes& b) {
  Bytes out(std::min(a.size(), b.size()));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = a[i] ^ b[i];
  return out;
}

// Scratch numbers from the engine's BN_CTX; cleared before they go back, as they may hold
// secrets.
class Scratch {
 public:
  // Opens a BN_CTX frame. Numbers from Get belong to that frame: callers must not free them or use
  // them after this object goes, and nested frames must close in reverse order.
  explicit Scratch(BN_CTX* ctx) : ctx_(ctx) { BN_CTX_start(ctx_); }
  ~Scratch() {
    for (int i = 0; i < used_; ++i) BN_clear(got_[i]);
    BN_CTX_end(ctx_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  BIGNUM* Get() {
    BIGNUM* bn = BN_CTX_get(ctx_);
    // The seventh Get throws before it could write past got_. The largest user here, the client
    // branch of Key, takes three.
    if (bn == nullptr || used_ == static_cast<int>(got_.size())) throw std::bad_alloc();
    got_[used_++] = bn;
    return bn;
  }

 private:
  BN_CTX* ctx_;
  std::array<BIGNUM*, 6> got_{};
  int used_ = 0;
};

}  // namespace

void SRP::CtxFree::operator()(BN_CTX* p) const { BN_CTX_free(p); }

SRP::SRP(bool isServer, const Group* group) : group_(group), isServer_(isServer) {}

// Swaps with default members, so the source is left without a group and its later steps fail with
// an error.
SRP::SRP(SRP&& other) noexcept { swap(other); }

SRP& SRP::operator=(SRP&& other) noexcept {
  // The old state leaves with other and is cleared when other goes.
  swap(other);
  return *this;
}

// Clears the derived byte buffers before their memory is released; the BigInt members are left to
// their own destructors.
SRP::~SRP() {
  Wipe(key_);
  Wipe(m_);
  Wipe(cProof_);
}

// Both moves rest on this list. A new field must be added here, or a move would leave it behind in
// the source.
void SRP::swap(SRP& o) noexcept {
  using std::swap;
  swap(group_, o.group_);
  swap(ephemeralPrivate_, o.ephemeralPrivate_);
  swap(ephemeralPublicA_, o.ephemeralPublicA_);
  swap(ephemeralPublicB_, o.ephemeralPublicB_);
  swap(x_, o.x_);
  swap(v_, o.v_);
  swap(u_, o.u_);
  swap(k_, o.k_);
  swap(premasterKey_, o.premasterKey_);
  swap(key_, o.key_);
  swap(isServer_, o.isServer_);
  swap(badState_, o.badState_);
  swap(isServerProved_, o.isServerProved_);
  swap(m_, o.m_);
  swap(cProof_, o.cProof_);
  swap(ctx_, o.ctx_);
}

// Creates the context on first use, even from const methods. IsPublicValid therefore changes
// shared state and must not run on two threads at once.
BN_CTX* SRP::ctx() const {
  if (!ctx_) {
    ctx_.reset(BN_CTX_new());
    if (!ctx_) throw std::bad_alloc();
  }
  return ctx_.get();
}

NewResult newSRP(bool isServer, const Group* group, BigInt xOrV, std::optional<BigInt> k) {
  SRP s(isServer, group);
  if (isServer) {
    s.v_ = std::move(xOrV);
  } else {
    s.x_ = std::move(xOrV);
    // x serves as an exponent in Key, so it is flagged for OpenSSL's constant-time paths.
    if (!s.x_.IsZero()) BN_set_flags(s.x_.mut(), BN_FLG_CONSTTIME);
  }
  // A failure of makeLittleK is dropped here because k_ then stays zero: makeB tries again, and a
  // client's Key refuses a zero k.
  if (k) {
    s.k_ = std::move(*k);
  } else {
    (void)s.makeLittleK();
  }
  s.generateMySecret();
  core::Status err = isServer ? s.makeB() : s.makeA();
  return NewResult{std::move(s), std::move(err)};
}

// Hashes N and then g without padding. A peer that pads g to the width of N gets another k, and so
// another key, unless k is passed in.
core::Status SRP::makeLittleK() {
  if (group_ == nullptr) return core::Fail("group not set");
  Hasher h;
  if (auto st = h.Write(group_->n(), "N"); !st) return st;
  if (auto st = h.Write(group_->g(), "g"); !st) return st;
  auto digest = h.Sum();
  if (!digest) return core::Fail(digest.error());
  SetFromDigest(k_, *digest);
  return core::Ok();
}

// The size is in bytes: an ExponentSize of 20 gives 32, one of 48 gives 48.
void SRP::generateMySecret() {
  // Without a group there is nothing to size the secret by but the 32-byte floor.
  const int size = maxInt({group_ != nullptr ? group_->ExponentSize() : 0, 32});
  Bytes buf(static_cast<std::size_t>(size));
  // Without random bytes buf would still be all zeros, a secret anyone could guess, so the process
  // ends here.
  if (RAND_priv_bytes(buf.data(), size) != 1) {
    LOG_FATAL(Log(), "Failed to get random bytes: {}", OpensslError());
    std::abort();
  }
  BIGNUM* secret = ephemeralPrivate_.mut();
  BN_set_flags(secret, BN_FLG_CONSTTIME);
  const bool ok = BN_bin2bn(buf.data(), size, secret) != nullptr;
  // Wiped before the check so that the throwing path leaves no copy of the secret either.
  Wipe(buf);
  if (!ok) throw std::bad_alloc();
}

// Computes A = g^a mod N. On failure A is set back to zero, which lets EphemeralPublic try again.
core::Status SRP::makeA() {
  if (group_ == nullptr) return core::Fail("group not set");
  if (isServer_) return core::Fail("only the client can make A");
  if (ephemeralPrivate_.IsZero()) generateMySecret();
  if (!group_->PowG(ephemeralPublicA_.mut(), ephemeralPrivate_.get(), ctx())) {
    BN_zero(ephemeralPublicA_.mut());
    return core::Fail(ArithmeticError("A"));
  }
  return core::Ok();
}

core::Status SRP::makeB() {
  if (group_ == nullptr) return core::Fail("group not set");
  if (!isServer_) return core::Fail("only the server can make B");
  if (v_.IsZero()) return core::Fail("v must be known before B can be calculated");
  if (group_->n().IsZero()) return core::Fail("something is wrong if modulus is zero");
  if (k_.IsZero()) {
    if (auto st = makeLittleK(); !st) return st;
  }
  if (ephemeralPrivate_.IsZero()) generateMySecret();

  const BIGNUM* n = group_->n().get();
  BN_CTX* c = ctx();
  Scratch scratch(c);
  BIGNUM* kv = scratch.Get();
  BIGNUM* gb = scratch.Get();
  // B = (k*v + g^b) mod N. With toy numbers N=23, g=5, k=3, v=9, b=6: 27 mod 23 is 4, 5^6 mod 23
  // is 8, so B is 12.
  if (BN_mod_mul(kv, k_.get(), v_.get(), n, c) != 1 ||
      !group_->PowG(gb, ephemeralPrivate_.get(), c) ||
      BN_mod_add(ephemeralPublicB_.mut(), kv, gb, n, c) != 1) {
    BN_zero(ephemeralPublicB_.mut());
    return core::Fail(ArithmeticError("B"));
  }
  return core::Ok();
}

// The error of a failed attempt is dropped and the caller sees zero. The reference points into
// this instance, so it must not outlive it.
const BigInt& SRP::EphemeralPublic() {
  if (isServer_) {
    if (ephemeralPublicB_.IsZero()) (void)makeB();
    return ephemeralPublicB_;
  }
  if (ephemeralPublicA_.IsZero()) (void)makeA();
  return ephemeralPublicA_;
}

bool SRP::IsPublicValid(const BigInt& x) const {
  if (group_ == nullptr || group_->g().IsZero()) return false;
  const BIGNUM* n = group_->n().get();
  if (BN_is_zero(n)) return false;
  BN_CTX* c = ctx();
  Scratch scratch(c);
  BIGNUM* r = scratch.Get();
  // Reducing first catches N, 2N and so on as well as zero. With A a multiple of N the server's S
  // would be 0 whatever the verifier is.
  if (BN_mod(r, x.get(), n, c) != 1 || BN_is_zero(r)) return false;
  // Below a prime every nonzero remainder is coprime to it, so the gcd is needed only for other
  // moduli: with N=15, 7 passes and 6 fails, sharing the factor 3.
  if (group_->PrimeModulus()) return true;
  BIGNUM* gcd = scratch.Get();
  return BN_gcd(gcd, r, n, c) == 1 && BN_is_one(gcd);
}

// Call this before Key, since a cached key_ is not recomputed for a new value. The number is kept
// as received, not reduced, so that both sides hash the same bytes.
core::Status SRP::SetOthersPublic(const BigInt& x) {
  if (!IsPublicValid(x)) {
    badState_ = true;
    Wipe(key_);
    return core::Fail("invalid public exponent");
  }
  (isServer_ ? ephemeralPublicA_ : ephemeralPublicB_) = x;
  return core::Ok();
}

// Hashes A before B in either role, so both sides reach the same u. This side's own value is
// checked too, which catches one that was never made.
core::Status SRP::calculateU() {
  if (!IsPublicValid(ephemeralPublicA_) || !IsPublicValid(ephemeralPublicB_)) {
    u_ = BigInt();
    return core::Fail("both A and B must be known to calculate u");
  }
  Hasher h;
  if (auto st = h.Write(ephemeralPublicA_, "A"); !st) return st;
  if (auto st = h.Write(ephemeralPublicB_, "B"); !st) return st;
  auto digest = h.Sum();
  if (!digest) return core::Fail(digest.error());
  SetFromDigest(u_, *digest);
  // With u = 0 the server's v^u is 1, and the verifier would drop out of the key.
  if (u_.IsZero()) return core::Fail("u == 0, which is a bad thing");
  return core::Ok();
}

// More than a query: it also resets u_ when the instance is in the bad state.
bool SRP::isUValid() {
  if (u_.IsZero() || badState_) {
    u_ = BigInt();
    return false;
  }
  return true;
}

// Returns a copy of the cached key, which this class's destructor does not reach. key_ is set only
// after every step has succeeded, so a failed attempt never leaves a partial key.
core::Result<Bytes> SRP::Key() {
  if (!key_.empty()) return key_;
  if (badState_) return core::Fail("we've got bad data");
  if (group_ == nullptr) return core::Fail("group not set");
  if (group_->n().IsZero()) return core::Fail("group has 0 modulus");
  if (!isUValid()) {
    if (auto st = calculateU(); !st) return core::Fail(core::Errorf("failed to calculate u: {}", st.error()));
  }
  if (!isUValid()) {
    badState_ = true;
    return core::Fail("invalid u");
  }
  if (ephemeralPrivate_.IsZero()) return core::Fail("cannot make Key with my ephemeral secret");

  const BIGNUM* n = group_->n().get();
  BN_MONT_CTX* mont = group_->Mont();
  BN_CTX* c = ctx();
  Scratch scratch(c);
  BIGNUM* s = scratch.Get();
  if (isServer_) {
    if (v_.IsZero() || ephemeralPublicA_.IsZero()) return core::Fail("not enough is known to create Key");
    // S = (v^u * A)^b; u is public, b is secret.
    BIGNUM* base = scratch.Get();
    // Continuing the toy numbers with A=4 and u=2: 9^2 mod 23 is 12, times 4 gives 2, and 2^6 mod
    // 23 makes S = 18.
    if (BN_mod_exp_mont(base, v_.get(), u_.get(), n, c, mont) != 1 ||
        BN_mod_mul(base, base, ephemeralPublicA_.get(), n, c) != 1 ||
        BN_mod_exp_mont_consttime(s, base, ephemeralPrivate_.get(), n, c, mont) != 1) {
      return core::Fail(ArithmeticError("premasterKey"));
    }
  } else {
    if (ephemeralPublicB_.IsZero() || k_.IsZero() || x_.IsZero()) {
      return core::Fail("not enough is known to create Key");
    }
    // S = (B - k * g^x)^(a + u*x); x and a are secret.
    BIGNUM* base = scratch.Get();
    BIGNUM* exp = scratch.Get();
    BN_set_flags(exp, BN_FLG_CONSTTIME);
    // Same numbers with x=10, a=4, B=12: 3*5^10 mod 23 is 4, 12-4 is 8, the exponent is 2*10+4 =
    // 24, and 8^24 mod 23 is again 18. The exponent is a plain integer sum and must not be reduced
    // mod N.
    if (!group_->PowG(base, x_.get(), c) ||
        BN_mod_mul(base, k_.get(), base, n, c) != 1 ||
        BN_mod_sub(base, ephemeralPublicB_.get(), base, n, c) != 1 || BN_mul(exp, u_.get(), x_.get(), c) != 1 ||
        BN_add(exp, exp, ephemeralPrivate_.get()) != 1 ||
        BN_mod_exp_mont_consttime(s, base, exp, n, c, mont) != 1) {
      return core::Fail(ArithmeticError("premasterKey"));
    }
  }
  // S has to be copied out because Scratch clears its numbers on return.
  if (BN_copy(premasterKey_.mut(), s) == nullptr) throw std::bad_alloc();

  auto digest = Hash(premasterKey_, "premasterKey");
  if (!digest) return core::Fail(digest.error());
  if (digest->size() != kDigestSize) {
    auto err = core::Errorf("key size should be {}, but instead is {}", kDigestSize, digest->size());
    Wipe(*digest);
    return core::Fail(err);
  }
  key_ = std::move(*digest);
  return key_;
}

core::Result<Bytes> SRP::M(std::span<const std::uint8_t> salt, std::string_view identity) {
  if (!m_.empty()) return m_;
  if (key_.empty()) return core::Fail("don't try to prove anything before you have the key");

  auto nHash = Hash(group_->n(), "N");
  if (!nHash) return core::Fail(nHash.error());
  auto gHash = Hash(group_->g(), "g");
  if (!gHash) return core::Fail(gHash.error());
  // The xor is hashed once more before it enters M. A peer that feeds the bare xor, as the
  // textbook formula does, gets a different M.
  auto groupHash = Hash(safeXORBytes(*nHash, *gHash), "group hash");
  if (!groupHash) return core::Fail(groupHash.error());
  // The identity is hashed byte for byte with no case folding, so "Ann" and "ann" give different
  // proofs.
  const std::span<const std::uint8_t> id(reinterpret_cast<const std::uint8_t*>(identity.data()), identity.size());
  auto uHash = Hash(id, "u hash");
  if (!uHash) return core::Fail(uHash.error());

  // A braced list is evaluated left to right, which fixes the digest's input order. All the writes
  // run before the loop looks at the first status.
  Hasher h;
  // The writes run in order; the first failure is the one reported.
  for (auto st : {h.Write(*groupHash, "group hash"), h.Write(*uHash, "u hash"), h.Write(salt, "salt"),
                  h.Write(ephemeralPublicA_, "A"), h.Write(ephemeralPublicB_, "B"), h.Write(key_, "key")}) {
    if (!st) return core::Fail(st.error());
  }
  auto m = h.Sum();
  if (!m) return core::Fail(m.error());
  m_ = std::move(*m);
  return m_;
}

// Only a client is held back until GoodServerProof succeeds; a server needs the value to compare
// against.
core::Result<Bytes> SRP::ClientProof() {
  if (!isServer_ && !isServerProved_) return core::Fail("don't construct client proof until server is proved");
  return clientProof();
}

core::Result<Bytes> SRP::clientProof() {
  if (!cProof_.empty()) return cProof_;
  if (ephemeralPublicA_.IsZero() || m_.empty() || key_.empty()) {
    return core::Fail("not enough pieces in place to construct client proof");
  }
  Hasher h;
  // The writes run in order; the first failure is the one reported.
  for (auto st : {h.Write(ephemeralPublicA_, "A"), h.Write(m_, "M"), h.Write(key_, "key")}) {
    if (!st) return core::Fail(st.error());
  }
  auto proof = h.Sum();
  if (!proof) return core::Fail(proof.error());
  cProof_ = std::move(*proof);
  return cProof_;
}

// A server must have run Key and M first, otherwise even a correct proof is refused. The lengths
// are matched beforehand because CRYPTO_memcmp reads the same count from both buffers.
bool SRP::GoodClientProof(std::span<const std::uint8_t> proof) {
  auto mine = ClientProof();
  if (!mine || mine->size() != proof.size()) return false;
  // Visits every byte whatever it finds.
  return CRYPTO_memcmp(mine->data(), proof.data(), proof.size()) == 0;
}

// Needs Key to have succeeded. M runs first because clientProof reads m_, and the call goes past
// the gate in ClientProof.
core::Result<Bytes> SRP::ClientProofBeforeServer(std::span<const std::uint8_t> salt, std::string_view identity) {
  if (auto m = M(salt, identity); !m) return core::Fail(m.error());
  return clientProof();
}

bool SRP::GoodServerProof(std::span<const std::uint8_t> proof) {
  // Without the empty check, an empty proof would match an M that was never made.
  if (isServer_ || m_.empty() || m_.size() != proof.size()) return false;
  if (CRYPTO_memcmp(m_.data(), proof.data(), proof.size()) != 0) return false;
  isServerProved_ = true;
  return true;
}

}  // namespace srp
