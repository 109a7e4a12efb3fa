#pragma once
// Certificates of a PEM file in a memory store, and the exact-match lookup the download's own
// root check makes there.
#include <windows.h>
#include <wincrypt.h>

#include <optional>
#include <string>

namespace platform::win {

// The certificates of a PEM file, in a memory store the caller closes; nullopt when the file
// cannot be read.
std::optional<HCERTSTORE> LoadPemStore(const std::string& path);

// Whether the store holds this very certificate, byte for byte. Issuer and serial number alone
// (CERT_FIND_EXISTING) are not enough: anyone can copy them into a certificate of their own key.
bool HoldsSameCertificate(HCERTSTORE store, PCCERT_CONTEXT cert);

}  // namespace platform::win
