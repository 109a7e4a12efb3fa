// Which certificate authorities the Windows layer trusts: the machine's "ROOT" store, read for
// the cloud connection, and the exact match of a root from SSL_CERT_FILE in the download's own
// check. Also the role "root-store add|remove PEM" that the end-to-end run under Wine uses to
// put the development cloud's CA into the machine's store.
#include <windows.h>
#include <wincrypt.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fakes/temp_dir.hpp"
#include "platform/trust_store.hpp"
#include "platform/windows/cert_store.hpp"
#include "windows_child.hpp"

namespace {

namespace fs = std::filesystem;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// A self-signed CA certificate of a fresh key with the given subject and serial number.
std::string SelfSigned(const char* commonName, long serial) {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, X509Free> cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert.get(), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(std::max(n, 0)));
  OPENSSL_free(der);
  return out;
}

std::string Pem(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

PCCERT_CONTEXT Context(const std::string& der) {
  return CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                      static_cast<DWORD>(der.size()));
}

// The machine's own "ROOT" store in the registry, where an administrator's additions live.
HCERTSTORE MachineRoot() {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
}

bool AddToMachineRoot(const std::string& der) {
  HCERTSTORE store = MachineRoot();
  if (store == nullptr) return false;
  const BOOL ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                   static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                   nullptr);
  CertCloseStore(store, 0);
  return ok != FALSE;
}

bool RemoveFromMachineRoot(const std::string& der) {
  HCERTSTORE store = MachineRoot();
  if (store == nullptr) return false;
  bool removed = false;
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
    if (c->cbCertEncoded != der.size() || std::memcmp(c->pbCertEncoded, der.data(), der.size()) != 0) continue;
    // Deleting frees the context given, so the walk starts again from a copy.
    PCCERT_CONTEXT doomed = CertDuplicateCertificateContext(c);
    removed = CertDeleteCertificateFromStore(doomed) != FALSE;
    break;
  }
  if (c != nullptr) CertFreeCertificateContext(c);
  CertCloseStore(store, 0);
  return removed;
}

bool InSystemRoots(const std::string& der) {
  auto roots = platform::SystemRootCertificates();
  return roots && std::find(roots->begin(), roots->end(), der) != roots->end();
}

TEST(WindowsTrust, TheMachinesRootStoreIsWhatTheCloudConnectionTrusts) {
  const std::string ca = SelfSigned("Orbix test root for the machine store", 7);
  ASSERT_FALSE(ca.empty());
  auto before = platform::SystemRootCertificates();
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_FALSE(InSystemRoots(ca));
  ASSERT_TRUE(AddToMachineRoot(ca));
  EXPECT_TRUE(InSystemRoots(ca)) << "a root added to the machine's store is not read";
  ASSERT_TRUE(RemoveFromMachineRoot(ca));
  EXPECT_FALSE(InSystemRoots(ca)) << "a root removed from the machine's store is still read";
}

// A certificate that copies a trusted root's subject and serial number with a key of its own is
// not that root. Wine's CERT_FIND_EXISTING takes it for the root (issuer and serial alone).
TEST(WindowsTrust, ARootFromTheFileMatchesByItsBytesNotByIssuerAndSerial) {
  const std::string genuine = SelfSigned("Orbix test root", 4242);
  const std::string forged = SelfSigned("Orbix test root", 4242);
  ASSERT_NE(genuine, forged);
  fakes::TempDir tmp;
  fakes::WriteText(tmp / "roots.pem", Pem(SelfSigned("Another root", 1)) + Pem(genuine));
  auto store = platform::win::LoadPemStore((tmp / "roots.pem").string());
  ASSERT_TRUE(store);
  PCCERT_CONTEXT real = Context(genuine), fake = Context(forged);
  ASSERT_TRUE(real != nullptr && fake != nullptr);
  EXPECT_TRUE(platform::win::HoldsSameCertificate(*store, real));
  EXPECT_FALSE(platform::win::HoldsSameCertificate(*store, fake)) << "a forged root passed for the file's";
  PCCERT_CONTEXT byName = CertFindCertificateInStore(*store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, fake, nullptr);
  EXPECT_NE(byName, nullptr) << "issuer and serial no longer match the forged root";
  if (byName != nullptr) CertFreeCertificateContext(byName);
  CertFreeCertificateContext(real);
  CertFreeCertificateContext(fake);
  CertCloseStore(*store, 0);
}

}  // namespace

namespace platform_test {

// "root-store add|remove PEM": the PEM file's certificates into or out of the machine's store.
int RunTrustChildRole(const std::vector<std::string>& args) {
  if (args.size() != 3 || (args[1] != "add" && args[1] != "remove" && args[1] != "has")) return 2;
  auto store = platform::win::LoadPemStore(args[2]);
  if (!store) return 3;
  int failures = 0, seen = 0;
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(*store, c)) != nullptr) {
    ++seen;
    const std::string der(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
    if (args[1] == "has") {
      if (!InSystemRoots(der)) ++failures;
    } else if (!(args[1] == "add" ? AddToMachineRoot(der) : RemoveFromMachineRoot(der))) {
      ++failures;
    }
  }
  CertCloseStore(*store, 0);
  return seen == 0 ? 4 : failures == 0 ? 0 : 5;
}

}  // namespace platform_test
