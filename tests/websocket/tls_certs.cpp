/*
 * Builds short-lived X.509 certificates and an RSA signing key with OpenSSL, and checks signatures
 * made with that key. Keys and certificates leave as PEM text, so callers hold no OpenSSL objects;
 * a server certificate is made by reading the CA's PEM back and signing with its key. Both
 * certificate makers follow one order: common fields, issuer, extensions, then the signature,
 * which covers everything before it. OpenSSL handles are mostly held in owning pointers, so they
 * are released when a failed check throws.
 */
#include "websocket/tls_certs.hpp"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "signature/base64.hpp"

namespace websocket_test {
namespace {

// Turns an OpenSSL free function into a stateless deleter. F must return void, which BIO_free_all
// does and BIO_free does not.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("openssl: ") + what);
}

// The BIO keeps ownership of the memory it lends, so the text is copied before the caller frees
// the BIO. The length is needed because the data has no terminating zero.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string KeyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written as unencrypted PEM.
  Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  return BioText(bio.get());
}

std::string CertPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(bio.get(), cert) == 1, "write cert");
  return BioText(bio.get());
}

Pkey ReadKey(const std::string& pem) {
  // This BIO reads the string's memory without copying it, so pem must outlive the BIO, as it does
  // here.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  Check(key != nullptr, "read key");
  return key;
}

Cert ReadCert(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  Check(cert != nullptr, "read cert");
  return cert;
}

// The value uses OpenSSL's configuration syntax. The context supplies the certificates that some
// values refer to: "hash" needs the subject's public key, already set by NewCert, and "keyid"
// needs the issuer's key identifier.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  // Position -1 appends. The certificate takes its own copy, so the extension is freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Fills in the fields common to both kinds of certificate. The result has no issuer, extensions or
// signature yet; the callers add them.
Cert NewCert(EVP_PKEY* key, const std::string& commonName) {
  Cert cert(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit, so 0xff becomes 0x7f and the positive serial fits in 16 bytes without a
  // leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from one hour ago, which tolerates a slightly slow clock, until one day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return cert;
}

Pkey NewEcKey() {
  Pkey key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "ec key");
  return key;
}

}  // namespace

KeyCert MakeCA(const std::string& commonName) {
  Pkey key = NewEcKey();
  Cert cert = NewCert(key.get(), commonName);
  // Issuer equal to subject, together with signing by its own key, makes the certificate
  // self-signed.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  AddExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExt(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // MakeServerCert relies on this identifier: its "keyid:always" extension cannot be built from a
  // CA without one.
  AddExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  // X509_sign returns the signature's length, so success is a positive number and not 1.
  Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign ca");
  return {KeyPem(key.get()), CertPem(cert.get())};
}

KeyCert MakeServerCert(const KeyCert& ca, const std::vector<std::string>& dnsNames,
                       const std::vector<std::string>& ips) {
  Pkey caKey = ReadKey(ca.keyPem);
  Cert caCert = ReadCert(ca.certPem);
  Pkey key = NewEcKey();
  // The common name is the first DNS name, or the first IP address when there are none. At least
  // one of the lists must have an entry.
  Cert cert = NewCert(key.get(), dnsNames.empty() ? ips.front() : dnsNames.front());
  X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get()));
  std::string san;
  for (const auto& n : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  for (const auto& ip : ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  AddExt(cert.get(), caCert.get(), NID_subject_alt_name, san);
  AddExt(cert.get(), caCert.get(), NID_basic_constraints, "CA:FALSE");
  AddExt(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth");
  AddExt(cert.get(), caCert.get(), NID_authority_key_identifier, "keyid:always");
  // Signed with the CA's key, while the returned key is the server's own.
  Check(X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0, "sign server");
  return {KeyPem(key.get()), CertPem(cert.get())};
}

const DeviceKey& TestDeviceKey() {
  // Generating RSA keys is slow, so the first call does it and later calls share the result.
  // Initialisation of a local static is thread-safe, and if it throws, the next call tries again.
  static const DeviceKey key = [] {
    Pkey rsa(EVP_RSA_gen(2048));
    Check(rsa != nullptr, "rsa key");
    OSSL_ENCODER_CTX* ctx =
        OSSL_ENCODER_CTX_new_for_pkey(rsa.get(), OSSL_KEYMGMT_SELECT_KEYPAIR, "DER", "type-specific", nullptr);
    unsigned char* data = nullptr;
    size_t len = 0;
    // With data null, the encoder allocates the buffer itself, and it is released with
    // OPENSSL_free below.
    Check(ctx != nullptr && OSSL_ENCODER_to_data(ctx, &data, &len) == 1, "encode pkcs1");
    OSSL_ENCODER_CTX_free(ctx);
    DeviceKey out;
    out.privateKey = signature::Base64Encode(std::string_view(reinterpret_cast<char*>(data), len));
    OPENSSL_free(data);
    Bio bio(BIO_new(BIO_s_mem()));
    // Written as a PUBKEY block, the form that VerifySignature reads.
    Check(PEM_write_bio_PUBKEY(bio.get(), rsa.get()) == 1, "write public key");
    out.publicPem = BioText(bio.get());
    return out;
  }();
  return key;
}

// Undecodable Base64 and an unreadable key count as a failed verification, not as an error of
// their own.
bool VerifySignature(const std::string& publicPem, const std::string& data, const std::string& signatureBase64) {
  auto sig = signature::Base64Decode(signatureBase64);
  if (!sig) return false;
  Bio bio(BIO_new_mem_buf(publicPem.data(), static_cast<int>(publicPem.size())));
  Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // No padding is chosen, so RSA keeps its default, PKCS#1 v1.5. The comparison with 1 matters
  // because OpenSSL reports some failures as negative numbers, which would otherwise count as
  // true.
  bool ok = EVP_DigestVerifyInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) == 1 &&
            EVP_DigestVerify(ctx, sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace websocket_test
