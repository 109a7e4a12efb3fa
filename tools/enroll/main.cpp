// The installation step for one device: lays out the agent's data folder as an installer
// would, creates the agent's service account in a moved accounts root, and registers the
// device with a development cloud. It prints what it made, never the secrets.
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/json.hpp"
#include "crypto/keys.hpp"
#include "db/databases.hpp"
#include "devcloud/state.hpp"
#include "device_uuid/device_signature.hpp"
#include "logger/logger.hpp"
#include "platform/accounts.hpp"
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

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The device's signing key format: Base64 of the key's PKCS#1 DER form.
std::string PrivateKeyText(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(key, &der);
  if (len <= 0) throw std::runtime_error("RSA key encoding failed");
  std::string b64 = signature::Base64Encode(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return b64;
}

// The public half as a PEM "PUBLIC KEY" (SubjectPublicKeyInfo), what the cloud verifies with.
std::string PublicKeyPem(EVP_PKEY* key) {
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "PEM", "SubjectPublicKeyInfo", nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  const bool ok = ctx != nullptr && OSSL_ENCODER_to_data(ctx, &data, &len) == 1;
  OSSL_ENCODER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("public key encoding failed");
  std::string pem(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return pem;
}

std::string B64(const crypto::Bytes& b) {
  return signature::Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

void Check(const core::Status& st, const char* what) {
  if (!st) throw std::runtime_error(std::string(what) + ": " + st.error().Message());
}

// The agent's service account in a moved accounts root ($ORBIX_ACCOUNTS_ROOT), made with the
// shadow tools' --prefix when it is missing. The machine's own account files are never
// touched: without a moved root this does nothing.
void EnsureServiceAccount() {
  const char* env = std::getenv("ORBIX_ACCOUNTS_ROOT");
  const std::filesystem::path root = env != nullptr ? env : "";
  if (root.empty() || root == "/") {
    std::printf("accounts      no accounts root set (ORBIX_ACCOUNTS_ROOT); service account left to the system\n");
    return;
  }
  auto accounts = platform::NewSystemAccounts(platform::AccountsOptions{root, std::chrono::seconds(30)});
  auto existing = accounts->GetAccount(db::kProxyAccount);
  if (!existing) throw std::runtime_error("accounts root " + root.string() + ": " + existing.error().Message());
  if (*existing) {
    std::printf("accounts      %s already present in %s\n", std::string(db::kProxyAccount).c_str(), root.c_str());
    return;
  }
  std::filesystem::path useradd = "/usr/sbin/useradd";
  if (!std::filesystem::exists(useradd)) useradd = "/sbin/useradd";
  auto run = platform::RunTool(
      useradd,
      {"--prefix", root.string(), "--system", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin",
       "--comment", "Orbix identity agent service", "--", std::string(db::kProxyAccount)},
      std::chrono::seconds(30));
  if (!run) throw std::runtime_error("useradd: " + run.error().Message());
  if (run->exitCode != 0) {
    throw std::runtime_error("useradd exited with " + std::to_string(run->exitCode) + ": " + run->output);
  }
  std::printf("accounts      %s created in %s\n", std::string(db::kProxyAccount).c_str(), root.c_str());
}

// Registers the device with a development cloud: what it needs to check the device's
// signatures and to hand it its master key.
void RegisterWithCloud(const std::filesystem::path& state, const devcloud::DeviceRecord& device) {
  if (!devcloud::IsSafeName(device.uuid))
    throw std::runtime_error("device UUID not usable as a file name: " + device.uuid);
  devcloud::StateLayout layout(state);
  std::filesystem::create_directories(layout.Devices());
  std::string text = core::json::Encode(device);
  auto st = utils::WriteFile(layout.Device(device.uuid), text, utils::OpenMode::kWriteTruncate, 0600);
  OPENSSL_cleanse(text.data(), text.size());
  Check(st, "device record");
  std::printf("cloud         device %s registered in %s (status %s)\n", device.uuid.c_str(),
              layout.Device(device.uuid).c_str(), device.status.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Lays out the identity agent's data folder for this device (under $PROGRAMDATA)."};
  std::string tenant = "dev-tenant", domain = "127.0.0.1:8443", status = "newly_installed";
  app.add_option("--tenant", tenant, "tenant identifier of the directory");
  app.add_option("--domain", domain, "host[:port] of the cloud identity service");
  app.add_option("--status", status, "initial device status");
  std::string cloudState, cloudStatus = std::string(devcloud::kDeviceStaged);
  app.add_option("--cloud-state", cloudState,
                 "register the device (keys included) in this development cloud state folder");
  app.add_option("--cloud-status", cloudStatus, "status the development cloud gives the device (staged, updated, ...)");
  CLI11_PARSE(app, argc, argv);

  try {
    auto d = utils::GetDataFolder();
    if (!d) throw std::runtime_error(d.error().Message());
    std::filesystem::create_directories(*d / "log");
    std::filesystem::create_directories(*d / "data");
    // The agent's own code logs as it collects the device facts; that goes to the tool's own
    // log file, not between the lines of what it made.
    logger::ResetLogPathAndLogLevel((*d / "log" / "enroll.log").string(), (*d / "component.debug").string());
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
    Pkey rsa(EVP_RSA_gen(2048));
    if (!rsa) throw std::runtime_error("RSA key generation failed");
    std::string key = PrivateKeyText(rsa.get());
    Check(crypto::SetPrivateKey(key), "private.key");
    OPENSSL_cleanse(key.data(), key.size());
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

    EnsureServiceAccount();

    if (!cloudState.empty()) {
      devcloud::DeviceRecord device{sig->BiosUuid, tenant, PublicKeyPem(rsa.get()), B64(k2), B64(master), cloudStatus};
      RegisterWithCloud(cloudState, device);
      OPENSSL_cleanse(device.device_key_b64.data(), device.device_key_b64.size());
      OPENSSL_cleanse(device.master_key_b64.data(), device.master_key_b64.size());
    } else {
      std::printf("cloud         not registered (no --cloud-state): the master key was not kept\n");
    }
    OPENSSL_cleanse(master.data(), master.size());
    OPENSSL_cleanse(k2.data(), k2.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "enroll failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
