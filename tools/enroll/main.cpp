// The installation step for one device: lays out the agent's data folder as an installer
// would. It prints what it made, never the secrets.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>

#include "crypto/keys.hpp"
#include "db/databases.hpp"
#include "device_uuid/device_signature.hpp"
#include "signature/base64.hpp"
#include "utils/config.hpp"
#include "utils/data_folder.hpp"
#include "utils/files.hpp"

namespace {

crypto::Bytes RandomBytes(size_t n) {
  crypto::Bytes b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) throw std::runtime_error("random source failed");
  return b;
}

// A fresh 2048-bit RSA key as Base64 of its PKCS#1 DER form, the device's signing key format.
std::string NewPrivateKey() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) throw std::runtime_error("RSA key generation failed");
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(key, &der);
  EVP_PKEY_free(key);
  if (len <= 0) throw std::runtime_error("RSA key encoding failed");
  std::string b64 = signature::Base64Encode(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return b64;
}

void Check(const core::Status& st, const char* what) {
  if (!st) throw std::runtime_error(std::string(what) + ": " + st.error().Message());
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Lays out the identity agent's data folder for this device (under $PROGRAMDATA)."};
  std::string tenant = "dev-tenant", domain = "127.0.0.1:8443", status = "newly_installed";
  app.add_option("--tenant", tenant, "tenant identifier of the directory");
  app.add_option("--domain", domain, "host[:port] of the cloud identity service");
  app.add_option("--status", status, "initial device status");
  CLI11_PARSE(app, argc, argv);

  try {
    auto d = utils::GetDataFolder();
    if (!d) throw std::runtime_error(d.error().Message());
    std::filesystem::create_directories(*d / "log");
    std::filesystem::create_directories(*d / "data");
    std::printf("data folder   %s\n", d->c_str());

    Check(utils::SetConfig("tenant", tenant), "tenant");
    Check(utils::SetConfig("domain", domain), "domain");
    Check(utils::SetConfig("device_status", status), "device_status");
    Check(utils::SetConfig("config_version", "4"), "config_version");
    std::printf("configuration tenant=%s domain=%s status=%s config_version=4\n", tenant.c_str(), domain.c_str(),
                status.c_str());

    auto k2 = RandomBytes(32);
    Check(utils::WriteFile(*d / "k2", std::string_view(reinterpret_cast<char*>(k2.data()), k2.size()),
                           utils::OpenMode::kWriteTruncate, 0600),
          "k2");
    std::string key = NewPrivateKey();
    Check(crypto::SetPrivateKey(key), "private.key");
    std::fill(key.begin(), key.end(), '\0');
    std::printf("device key    k2 (32 random bytes), private.key (RSA-2048, sealed under k2)\n");

    auto master = RandomBytes(32);
    auto sealed = crypto::Encrypt(RandomBytes(32), master);
    if (!sealed) throw std::runtime_error(sealed.error().Message());
    Check(db::RandomDb().Init(), "random.db");
    Check(db::RandomDb().StoreRandomKeyByMaster(*sealed), "random key");
    std::printf("random.db     random key sealed under a fresh master key\n");

    auto sig = device_uuid::CollectDeviceSignature();
    if (!sig) throw std::runtime_error(sig.error().Message());
    Check(device_uuid::SaveToFile(*d / "device_signature", *sig), "device_signature");
    std::printf("signature     device %s\n", sig->BiosUuid.c_str());
    OPENSSL_cleanse(master.data(), master.size());
    OPENSSL_cleanse(k2.data(), k2.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "enroll failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
