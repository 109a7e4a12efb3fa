/*
 * Raises one fixed base to many exponents by multiplying a precomputed table entry for each
 * four-bit window of the exponent. The constructor fills the table in Montgomery form, and Pow
 * only reads it, working in temporaries from the caller's context and in buffers of its own. Both
 * use the Montgomery context passed at construction, and values leave that form only at the end of
 * Pow.
 */
#include "srp/fixed_base.hpp"

#include <cstring>
#include <memory>
#include <new>

#include <openssl/bn.h>
#include <openssl/crypto.h>

namespace srp {

namespace {

// Pairs start and end so that temporaries go back to the context on every exit, including a throw.
// A frame must be destroyed before its context is freed, hence its declaration after the owner.
// Once BN_CTX_get has failed, later calls in the frame fail too, so checking the last temporary
// covers the earlier ones.
struct CtxFrame {
  explicit CtxFrame(BN_CTX* c) : ctx(c) { BN_CTX_start(ctx); }
  ~CtxFrame() { BN_CTX_end(ctx); }
  CtxFrame(const CtxFrame&) = delete;
  CtxFrame& operator=(const CtxFrame&) = delete;
  BIGNUM* Get() const { return BN_CTX_get(ctx); }
  BN_CTX* ctx;
};

// All ones when a == b, else zero, without a branch on either.
std::uint64_t EqualMask(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t d = a ^ b;  // the indexes are small, so d - 1 wraps only for d == 0
  // For 5 and 3, d is 6 and the top bit of 5 is 0, giving mask 0. For equal values d - 1 wraps,
  // its top bit is 1, and 0 - 1 is all ones.
  return std::uint64_t{0} - ((d - 1) >> 63);
}

}  // namespace

FixedBasePowers::FixedBasePowers(const BIGNUM* base, const BIGNUM* n, BN_MONT_CTX* mont, int exponentBits)
    : mont_(mont), exponentBits_(exponentBits) {
  words_ = (BN_num_bytes(n) + 7) / 8;
  // Both sizes round up: a 256-byte modulus takes 32 words, and 256 exponent bits take 64 rows
  // while 257 take 65.
  const int rows = (exponentBits + kWindowBits - 1) / kWindowBits;
  table_.resize(static_cast<std::size_t>(rows) * kEntries * words_);

  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> owned(BN_CTX_new(), &BN_CTX_free);
  if (!owned) throw std::bad_alloc();
  CtxFrame frame(owned.get());
  BIGNUM* rowBase = frame.Get();  // base^(2^(4i))
  BIGNUM* power = frame.Get();
  BIGNUM* one = frame.Get();
  if (one == nullptr || !BN_one(one) || !BN_nnmod(rowBase, base, n, owned.get()) ||
      !BN_to_montgomery(rowBase, rowBase, mont, owned.get())) {
    throw std::bad_alloc();
  }
  const int bytes = words_ * 8;
  for (int i = 0; i < rows; ++i) {
    // Entry 0 is one in Montgomery form, so a zero window is multiplied in like any other and
    // needs no branch that would reveal it.
    if (!BN_to_montgomery(power, one, mont, owned.get())) throw std::bad_alloc();
    for (int j = 0; j < kEntries; ++j) {
      auto* entry = reinterpret_cast<unsigned char*>(&table_[(static_cast<std::size_t>(i) * kEntries + j) * words_]);
      if (BN_bn2lebinpad(power, entry, bytes) != bytes ||
          !BN_mod_mul_montgomery(power, power, rowBase, mont, owned.get())) {
        throw std::bad_alloc();
      }
    }
    if (!BN_copy(rowBase, power)) throw std::bad_alloc();  // rowBase^16 starts the next row
  }
}

bool FixedBasePowers::Pow(BIGNUM* r, const BIGNUM* exp, BN_CTX* ctx) const {
  // With 12 exponent bits this is 2 bytes, of which the upper 4 bits of the last must be zero.
  const int expBytes = (exponentBits_ + 7) / 8;
  std::vector<unsigned char> e(static_cast<std::size_t>(expBytes));
  if (BN_bn2lebinpad(exp, e.data(), expBytes) != expBytes) return false;  // too long
  // Bits above exponentBits in the top byte would be lost by the windows.
  if (exponentBits_ % 8 != 0 && (e.back() >> (exponentBits_ % 8)) != 0) {
    OPENSSL_cleanse(e.data(), e.size());
    return false;
  }

  CtxFrame frame(ctx);
  BIGNUM* acc = frame.Get();
  BIGNUM* picked = frame.Get();
  std::vector<std::uint64_t> buf(static_cast<std::size_t>(words_));
  const int bytes = words_ * 8;
  const int rows = static_cast<int>(table_.size() / (static_cast<std::size_t>(kEntries) * words_));
  bool ok = picked != nullptr;
  for (int i = 0; ok && i < rows; ++i) {
    // Four bits of the exponent, least significant first; a window never spans two bytes.
    const int bit = i * kWindowBits;
    // Exponent 0x1234 is stored as bytes 34 12 and yields indexes 4, 3, 2, 1, so the product is
    // g^4 * g^(3*16) * g^(2*256) * g^(1*4096).
    const std::uint64_t index = (e[static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & (kEntries - 1);
    std::memset(buf.data(), 0, buf.size() * sizeof(std::uint64_t));
    const std::uint64_t* row = &table_[static_cast<std::size_t>(i) * kEntries * words_];
    for (int j = 0; j < kEntries; ++j) {
      const std::uint64_t mask = EqualMask(static_cast<std::uint64_t>(j), index);
      const std::uint64_t* entry = row + static_cast<std::size_t>(j) * words_;
      // Just one mask in the row is all ones, so the OR leaves exactly that entry in the zeroed
      // buffer.
      for (int w = 0; w < words_; ++w) buf[w] |= entry[w] & mask;
    }
    auto* picked_bytes = reinterpret_cast<const unsigned char*>(buf.data());
    if (i == 0) {
      ok = BN_lebin2bn(picked_bytes, bytes, acc) != nullptr;
    } else {
      ok = BN_lebin2bn(picked_bytes, bytes, picked) != nullptr &&
           BN_mod_mul_montgomery(acc, acc, picked, mont_, ctx) == 1;
    }
  }
  ok = ok && BN_from_montgomery(r, acc, mont_, ctx) == 1;
  OPENSSL_cleanse(buf.data(), buf.size() * sizeof(std::uint64_t));
  OPENSSL_cleanse(e.data(), e.size());
  // acc was obtained first, so a non-null picked means both exist. They are cleared because the
  // context keeps its numbers for reuse.
  if (picked != nullptr) {
    BN_clear(picked);
    BN_clear(acc);
  }
  return ok;
}

}  // namespace srp
