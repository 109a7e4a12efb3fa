#pragma once
// Small OpenSSL helpers shared by the crypto sources (not for use outside src/crypto/).
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <string>
#include <string_view>

#include "crypto/aead.hpp"

namespace crypto::detail {

// The newest OpenSSL error as text, fallback when there is none; the error queue is emptied.
inline std::string OpensslError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

inline void Wipe(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

}  // namespace crypto::detail
