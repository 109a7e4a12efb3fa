/*
 * Generates a development CA and a server certificate with OpenSSL and stores them as PEM files.
 * EnsureTlsFiles drives the work in a fixed order: CA key, self-signed CA certificate, server key,
 * server certificate signed with the CA key, PEM text, files. Everything is built in memory first,
 * so a failure in OpenSSL leaves the state folder untouched. Owned pointers free the OpenSSL
 * objects on every early return, and the CA key ends with that call.
 */
#include "devcloud/tls.hpp"

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "devcloud/files.hpp"
#include "devcloud/log.hpp"
#include "utils/files.hpp"

namespace devcloud {
namespace {

// One deleter with an overload per OpenSSL type, since each has its own free function. Using Owned
// with a further type needs an overload here.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// Ten years of 365 days, 315,360,000 seconds, which still fits a 32-bit long.
constexpr long kValidSeconds = 10L * 365 * 24 * 3600;

// Reports the oldest queued OpenSSL error, then empties the thread's queue so that a later failure
// does not pick up a stale reason.
core::Error SslError(std::string_view what) {
  unsigned long code = ERR_peek_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return core::Errorf("{}: {}", what, reason != nullptr ? reason : "unknown error");
}

core::Result<Owned<EVP_PKEY>> NewKey() {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return core::Fail(SslError("generate key"));
  return key;
}

// Adds one extension written in the configuration syntax ("critical,CA:TRUE").
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  // The context supplies the certificates whose keys "hash" and "keyid:always" are computed from,
  // so the subject's public key must be set before this call. X509_add_ext stores a copy, which is
  // why ext is still freed here.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A null issuer makes the certificate self-signed; issuerKey must then be the subject's own key.
// Once a step fails, ok skips the remaining fallible ones, and the single check at the end reports
// it.
core::Result<Owned<X509>> NewCert(const char* commonName, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey,
                                  bool ca) {
  Owned<X509> cert(X509_new());
  if (!cert) return core::Fail(SslError("new certificate"));
  // A random serial of at most 127 bits stays positive and takes no more than 16 bytes in DER.
  Owned<BIGNUM> serial(BN_new());
  // Validity starts an hour back, so a peer whose clock runs slightly behind still accepts a new
  // certificate.
  bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1 && serial &&
            BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds) != nullptr &&
            X509_set_pubkey(cert.get(), subjectKey) == 1;
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok &&
       X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Development cloud"), -1,
                                  -1, 0) == 1 &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                  0) == 1;
  // For the CA the signer is the certificate itself, so its subject name has to be filled in
  // before it is copied as issuer.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  ok = ok && X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1;
  // pathlen:0 lets this CA sign end certificates but no further CA. Its subject key identifier is
  // what the server certificate's "keyid:always" refers to.
  if (ca) {
    ok = ok && AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    // Clients match the host against the alternative names, so the IP entry is needed for
    // connections to 127.0.0.1.
    ok = ok && AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         AddExt(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") &&
         AddExt(cert.get(), signer, NID_subject_key_identifier, "hash") &&
         AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers all fields and extensions. X509_sign returns
  // the signature's length, hence the test for more than 0.
  ok = ok && X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0;
  if (!ok) return core::Fail(SslError(ca ? "make CA certificate" : "make server certificate"));
  return cert;
}

// Encodes the certificate if there is one, otherwise the private key, unencrypted because no
// cipher is given.
core::Result<std::string> Pem(X509* cert, EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  bool ok = bio && (cert != nullptr ? PEM_write_bio_X509(bio.get(), cert)
                                    : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) == 1;
  if (!ok) return core::Fail(SslError("write PEM"));
  char* data = nullptr;
  // data points into the BIO's own buffer, so the key is copied out first and the buffer wiped
  // before the BIO is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  std::string out(data, static_cast<size_t>(len));
  if (cert == nullptr) OPENSSL_cleanse(data, static_cast<size_t>(len));
  return out;
}

}  // namespace

core::Status EnsureTlsFiles(const StateLayout& layout) {
  // One missing file causes all three to be remade: without the old CA's key, no new server
  // certificate could chain to the old ca.pem. Agents then need the new ca.pem.
  if (utils::IsFileExist(layout.CaCert()) && utils::IsFileExist(layout.ServerCert()) &&
      utils::IsFileExist(layout.ServerKey())) {
    return core::Ok();
  }
  auto caKey = NewKey();
  if (!caKey) return core::Fail(caKey.error());
  auto caCert = NewCert("Orbix development CA", caKey->get(), nullptr, caKey->get(), true);
  if (!caCert) return core::Fail(caCert.error());
  auto serverKey = NewKey();
  if (!serverKey) return core::Fail(serverKey.error());
  auto serverCert = NewCert("localhost", serverKey->get(), caCert->get(), caKey->get(), false);
  if (!serverCert) return core::Fail(serverCert.error());

  auto caPem = Pem(caCert->get(), nullptr);
  auto certPem = Pem(serverCert->get(), nullptr);
  auto keyPem = Pem(nullptr, serverKey->get());
  if (!caPem || !certPem || !keyPem) return core::Fail("write PEM");
  // In an empty folder ca.pem appears last, so a run that stops midway is repeated at the next
  // start. The key text is wiped before the status is checked, which covers a failed write too.
  core::Status st = WriteSecretFile(layout.ServerKey(), *keyPem);
  OPENSSL_cleanse(keyPem->data(), keyPem->size());
  if (!st) return st;
  if (st = WriteFileAtomic(layout.ServerCert(), *certPem, 0644); !st) return st;
  if (st = WriteFileAtomic(layout.CaCert(), *caPem, 0644); !st) return st;
  LOG_INFO(Log(), "Made a development CA and a server certificate for 127.0.0.1 and localhost in '{}'",
           layout.Root().string());
  return core::Ok();
}

}  // namespace devcloud
