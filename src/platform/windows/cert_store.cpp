#include "platform/windows/cert_store.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

namespace platform::win {

std::optional<HCERTSTORE> LoadPemStore(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (store == nullptr) return std::nullopt;
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  for (std::size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    const std::size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    const auto length = static_cast<DWORD>(end + kEnd.size() - at);
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.data() + at, length, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
      continue;
    std::string der(size, '\0');
    if (CryptStringToBinaryA(pem.data() + at, length, CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(der.data()),
                             &size, nullptr, nullptr))
      CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), size,
                                       CERT_STORE_ADD_ALWAYS, nullptr);
  }
  return store;
}

bool HoldsSameCertificate(HCERTSTORE store, PCCERT_CONTEXT cert) {
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
    if (c->cbCertEncoded == cert->cbCertEncoded &&
        std::memcmp(c->pbCertEncoded, cert->pbCertEncoded, cert->cbCertEncoded) == 0) {
      CertFreeCertificateContext(c);
      return true;
    }
  }
  return false;
}

}  // namespace platform::win
