#pragma once
// Test certificates made at run time: a CA, server certificates it signs, and a device signing
// key, all in PEM or the forms the agent takes.
#include <string>
#include <vector>

namespace websocket_test {

struct KeyCert {
  std::string keyPem;
  std::string certPem;
};

// A self-signed CA.
KeyCert MakeCA(const std::string& commonName);
// A server certificate signed by ca for the given names and IP addresses.
KeyCert MakeServerCert(const KeyCert& ca, const std::vector<std::string>& dnsNames,
                       const std::vector<std::string>& ips);

struct DeviceKey {
  std::string privateKey;  // standard Base64 of PKCS#1 DER, as the agent stores it
  std::string publicPem;
};
// A 2048-bit RSA key, made once per process.
const DeviceKey& TestDeviceKey();

// Verifies an RSA PKCS#1 v1.5 SHA-256 signature (Base64) over data.
bool VerifySignature(const std::string& publicPem, const std::string& data, const std::string& signatureBase64);

}  // namespace websocket_test
