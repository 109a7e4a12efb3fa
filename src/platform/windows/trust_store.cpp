#include "platform/trust_store.hpp"

#include <windows.h>
#include <wincrypt.h>

#include "platform/windows/win_text.hpp"

namespace platform {

core::Result<std::vector<std::string>> SystemRootCertificates() {
  // The machine's store, as the service runs as LocalSystem; read only, never created.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG |
                                       CERT_STORE_OPEN_EXISTING_FLAG,
                                   L"ROOT");
  if (store == nullptr) return core::Fail(win::CallError("CertOpenStore ROOT", GetLastError()));
  std::vector<std::string> out;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    if (cert->dwCertEncodingType & X509_ASN_ENCODING)
      out.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
  }
  CertCloseStore(store, 0);
  return out;
}

}  // namespace platform
