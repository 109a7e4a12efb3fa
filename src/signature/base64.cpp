/*
 * Converts bytes to padded Base64 text through OpenSSL and back through a hand-written decoder.
 * The decoder first indexes the characters that are not line breaks, then turns each group of four
 * into one to three bytes and stops at the first fault.
 */
#include "signature/base64.hpp"

#include <openssl/evp.h>

namespace signature {
namespace {

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  // The extra byte takes the NUL that EVP_EncodeBlock writes after the text: 4 input bytes need 4
  // * 2 + 1 = 9, and the resize then leaves 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

core::Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  // Positions of the significant characters, so errors name the byte in the original text.
  std::vector<size_t> at;
  at.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') at.push_back(i);
  }
  auto fail = [&](size_t k) {
    return core::Fail(core::Errorf("illegal base64 data at input byte {}", k < at.size() ? at[k] : text.size()));
  };
  std::vector<std::uint8_t> out;
  out.reserve(at.size() / 4 * 3);
  for (size_t g = 0; g < at.size(); g += 4) {
    uint32_t acc = 0;
    int digits = 0;
    for (size_t j = 0; j < 4; ++j) {
      size_t k = g + j;
      if (k >= at.size()) return fail(k);
      char c = text[at[k]];
      // digits falls behind j at the first "=", so "QQ=A" fails at its last character.
      if (int v = Value(c); v >= 0 && digits == static_cast<int>(j)) {
        acc = acc << 6 | static_cast<uint32_t>(v);
        ++digits;
      } else if (c != '=' || j < 2) {  // a digit after "=" lands here too
        return fail(k);
      }
    }
    if (digits < 4 && g + 4 < at.size()) return fail(g + 4);  // data after the padding
    // For "QQ==" acc is 16 << 6 | 16 = 1040 after two digits; shifting by 12 lines it up as
    // 0x410000, so the one byte written is 0x41.
    acc <<= 6 * (4 - digits);
    out.push_back(static_cast<std::uint8_t>(acc >> 16));
    if (digits > 2) out.push_back(static_cast<std::uint8_t>(acc >> 8));
    if (digits > 3) out.push_back(static_cast<std::uint8_t>(acc));
  }
  return out;
}

}  // namespace signature
