#pragma once
// Unsigned arbitrary-precision integers for the SRP arithmetic (OpenSSL BIGNUM underneath)
// and their minimal big-endian byte form, the only byte form that enters a hash or the wire.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

namespace srp {

using Bytes = std::vector<std::uint8_t>;

class BigInt {
 public:
  BigInt() = default;  // zero
  explicit BigInt(std::uint64_t value);
  BigInt(const BigInt& other);
  BigInt& operator=(const BigInt& other);
  BigInt(BigInt&&) noexcept = default;
  BigInt& operator=(BigInt&&) noexcept = default;
  ~BigInt() = default;  // storage is cleared before it is freed

  // Big-endian magnitude; leading zero bytes make no difference.
  static BigInt FromBytes(std::span<const std::uint8_t> bytes);

  // Minimal big-endian bytes: no leading zero byte, no padding; zero is the empty string.
  Bytes ToBytes() const;
  // Lower-case hexadecimal without prefix; zero is "0".
  std::string ToHex() const;

  bool IsZero() const;
  int NumBytes() const;
  int NumBits() const;

  friend bool operator==(const BigInt& a, const BigInt& b);

  // The underlying number. get() never returns null (zero shares one constant);
  // mut() allocates on first use.
  const BIGNUM* get() const;
  BIGNUM* mut();

 private:
  struct Free {
    void operator()(BIGNUM* p) const;
  };
  std::unique_ptr<BIGNUM, Free> bn_;
};

// Reads a hexadecimal text: every blank (" ") is removed and one leading lower-case "0x"
// dropped. A text that is not hexadecimal gives zero; there is no error.
BigInt NumberFromString(std::string_view text);

}  // namespace srp
