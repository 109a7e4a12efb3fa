#pragma once
// A state folder with one enrolled device and its keys, as the enrolment tool would leave it.
#include <memory>
#include <string>
#include <vector>

#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "core/json.hpp"
#include "devcloud/cloud.hpp"
#include "devcloud/state.hpp"
#include "fakes/temp_dir.hpp"
#include "signature/base64.hpp"

namespace devcloud_test {

// A connection that keeps what the cloud sends it.
struct FakePeer : devcloud::Peer {
  std::vector<std::string> sent;
  std::vector<std::string> cut;  // frames sent half written before a close
  int closed = 0;
  void Send(std::string frame) override { sent.push_back(std::move(frame)); }
  void Close() override { ++closed; }
  void SendHalfThenClose(std::string frame) override {
    cut.push_back(std::move(frame));
    ++closed;
  }
};

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline Pkey NewRsaKey() {
  static Pkey cached[2];
  static int next = 0;
  // RSA generation is slow under sanitizers: two keys serve every test of a run.
  Pkey& slot = cached[next++ % 2];
  if (!slot) slot.reset(EVP_RSA_gen(2048));
  EVP_PKEY_up_ref(slot.get());
  return Pkey(slot.get());
}

// The agent's private key form: standard Base64 of PKCS#1 DER.
inline std::string PrivateKeyText(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(key, &der);
  std::string out = signature::Base64Encode(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  return out;
}

// structure "SubjectPublicKeyInfo" (BEGIN PUBLIC KEY) or "type-specific" (BEGIN RSA PUBLIC KEY).
inline std::string PublicKeyPem(EVP_PKEY* key, const char* structure = "SubjectPublicKeyInfo") {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "PEM", structure, nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  OSSL_ENCODER_to_data(ctx, &data, &len);
  OSSL_ENCODER_CTX_free(ctx);
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

inline std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

struct StateFixture {
  fakes::TempDir tmp;
  devcloud::StateLayout layout{tmp.path()};
  std::string uuid = "4C4C4544-0042-3510-8052-B3C04F4A4B32";
  std::string tenant = "acme";
  Pkey key = NewRsaKey();
  std::string privateKey = PrivateKeyText(key.get());
  std::string deviceKey = RandomBytes(32);
  std::string masterKey = RandomBytes(32);

  devcloud::DeviceRecord Device(std::string status = "staged") const {
    return {uuid, tenant, PublicKeyPem(key.get()), signature::Base64Encode(deviceKey), signature::Base64Encode(masterKey),
            std::move(status)};
  }
  void Enroll(const devcloud::DeviceRecord& d) const {
    fakes::WriteText(layout.Device(d.uuid), core::json::Encode(d));
  }
  void WriteDirectory(const std::string& json) const { fakes::WriteText(layout.Directory(), json); }
};

}  // namespace devcloud_test
