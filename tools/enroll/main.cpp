// The installation step for one device: lays out the agent's data folder as an installer
// would, creates the agent's service account, and registers the device with a development
// cloud or writes its registration record to a file. It prints what it made, never the secrets.
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/parse.hpp"
#include "core/json.hpp"
#include "crypto/keys.hpp"
#include "db/databases.hpp"
#include "devcloud/state.hpp"
#include "device_uuid/device_signature.hpp"
#include "logger/logger.hpp"
#include "platform/file_protection.hpp"
#include "platform/service_account.hpp"
#include "signature/base64.hpp"
#include "system/manager.hpp"
#include "utils/config.hpp"
#include "utils/data_folder.hpp"
#include "utils/device_status.hpp"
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

// The system facts' view of the system volume, the same source the agent derives its key from.
struct SystemVolumeUuid : crypto::ISystemVolumeUuid {
  core::Result<std::string> GetSystemVolumeUuid() override { return sysfacts::GetSystemVolumeUuid(); }
};

void Check(const core::Status& st, const char* what) {
  if (!st) throw std::runtime_error(std::string(what) + ": " + st.error().Message());
}

// The agent's service account, made when it is missing, as an installer does.
void EnsureServiceAccount() {
  auto outcome = platform::EnsureServiceAccount(db::kProxyAccount);
  if (!outcome) throw std::runtime_error(outcome.error().Message());
  std::printf("accounts      %s %s %s\n", std::string(db::kProxyAccount).c_str(),
              outcome->created ? "created in" : "already present in", outcome->where.c_str());
}

// Writes the device's registration record, keys included, owner-only: what the cloud needs to
// check the device's signatures and to hand it its master key.
void WriteRecord(const std::filesystem::path& path, const devcloud::DeviceRecord& device) {
  std::string text = core::json::Encode(device);
  auto st = utils::ReplaceFile(path, text, 0600);
  OPENSSL_cleanse(text.data(), text.size());
  Check(st, "device record");
}

void RegisterWithCloud(const std::filesystem::path& state, const devcloud::DeviceRecord& device) {
  if (!devcloud::IsSafeName(device.uuid))
    throw std::runtime_error("device UUID not usable as a file name: " + device.uuid);
  devcloud::StateLayout layout(state);
  std::filesystem::create_directories(layout.Devices());
  WriteRecord(layout.Device(device.uuid), device);
  std::printf("cloud         device %s registered in %s (status %s)\n", device.uuid.c_str(),
              layout.Device(device.uuid).string().c_str(), device.status.c_str());
}

constexpr std::string_view kDeviceStatuses[] = {
    utils::kStatusInit,    utils::kStatusNewlyInstalled, utils::kStatusRebootNeeded,
    utils::kStatusStaged,  utils::kStatusApproved,       utils::kStatusRemoved,
    utils::kStatusSignatureChanged, utils::kStatusUuidDuplicated};
// The words the development cloud answers "deviceStatus" with.
constexpr std::string_view kCloudStatuses[] = {devcloud::kDeviceStaged, devcloud::kDeviceApproved, "non-updated",
                                               devcloud::kDeviceRemoved};

template <size_t N>
std::string OneOf(std::string_view what, const std::string& value, const std::string_view (&valid)[N]) {
  std::string list;
  for (auto v : valid) {
    if (v == value) return "";
    list += (list.empty() ? "" : ", ") + std::string(v);
  }
  return "'" + value + "' is not " + std::string(what) + "; valid: " + list;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// host[:port] as the agent dials it: a DNS name or IPv4 address, or an IPv6 address in
// brackets, and a decimal port from 1 to 65535.
std::string CheckDomain(const std::string& value) {
  const std::string bad = "'" + value + "' is not host[:port]: ";
  std::string_view host = value, port;
  bool hasPort = false;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return bad + "an IPv6 address needs its closing ']'";
    const std::string_view rest = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad + "only ':port' may follow ']'";
      hasPort = true;
      port = rest.substr(1);
    }
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
      return bad + "the brackets hold no IPv6 address";
  } else {
    if (const auto colon = host.find(':'); colon != std::string_view::npos) {
      hasPort = true;
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    const std::string dns = "the host is a DNS name or IPv4 address (labels of 1 to 63 letters, digits or '-', "
                            "joined by '.')";
    if (host.empty() || host.size() > 253) return bad + dns;
    for (size_t start = 0; start <= host.size();) {
      const auto dot = std::min(host.find('.', start), host.size());
      const std::string_view label = host.substr(start, dot - start);
      if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return bad + dns;
      for (char c : label) {
        if (!IsDigit(c) && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-') return bad + dns;
      }
      start = dot + 1;
    }
  }
  if (hasPort) {
    bool digits = !port.empty() && port.size() <= 5;
    for (char c : port) digits = digits && IsDigit(c);
    const int number = digits ? std::stoi(std::string(port)) : 0;
    if (number < 1 || number > 65535)
      return bad + "the port '" + std::string(port) + "' is not a number from 1 to 65535";
  }
  return "";
}

std::string CheckTenant(const std::string& value) {
  if (value.empty()) return "the tenant is empty";
  for (unsigned char c : value) {
    if (c < 0x21 || c == 0x7f) return "'" + value + "' has a space or control character; a tenant identifier has none";
  }
  return "";
}

// The files an enrolment writes first; any of them means the device is enrolled.
constexpr const char* kEnrolmentFiles[] = {"tenant", "domain", "device_status", "k2", "private.key"};

std::string FileText(const std::filesystem::path& path) {
  auto bytes = utils::ReadFileToBytes(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("?");
}

// Where the data folder is and what moves things, in the terms of the system the tool runs on.
#ifdef _WIN32
constexpr const char* kDataFolderHelp = "%ProgramData%\\Brennock\\OrbixIdentityAgent";
constexpr const char* kEnvironmentHelp = "Environment: ORBIX_PROGRAMDATA (moves the common application-data folder).";
#else
constexpr const char* kDataFolderHelp = "$PROGRAMDATA/Brennock/OrbixIdentityAgent";
constexpr const char* kEnvironmentHelp = "Environment: PROGRAMDATA (default /var/lib), ORBIX_ACCOUNTS_ROOT, ORBIX_REGISTRY_ROOT.";
#endif

enum Exit : int {
  kEnrolled = 0,
  kFailed = 1,
  kAlreadyEnrolled = 2,
};

}  // namespace

int main(int argc, char** argv) {
  platform::RestrictNewFileModes();
  CLI::App app{std::string("Enrols this device: lays out the identity agent's data folder (") + kDataFolderHelp +
               "),\ncreates the agent's service account and registers the device with a development cloud."};
  // A Windows sign-in needs the credential provider that the next boot loads; a Linux one works
  // at once, so a Linux device starts where the agent connects and waits for approval.
#ifdef _WIN32
  std::string tenant, domain, status = std::string(utils::kStatusNewlyInstalled);
#else
  std::string tenant, domain, status = std::string(utils::kStatusInit);
#endif
  app.add_option("--tenant", tenant, "tenant identifier of the directory")
      ->required()
      ->check(CLI::Validator(CheckTenant, "TENANT"));
  app.add_option("--domain", domain, "host[:port] of the cloud identity service")
      ->required()
      ->check(CLI::Validator(CheckDomain, "HOST[:PORT]"));
  app.add_option("--status", status, "initial device status")
      ->capture_default_str()
      ->check(CLI::Validator([](std::string& v) { return OneOf("a device status", v, kDeviceStatuses); }, "STATUS"));
  std::string cloudState, cloudStatus = std::string(devcloud::kDeviceStaged), registration;
  auto* cloudOpt = app.add_option("--cloud-state", cloudState,
                                  "register the device (keys included) in this development cloud's state folder")
                       ->check(CLI::ExistingDirectory);
  app.add_option("--cloud-status", cloudStatus, "status the development cloud gives the device")
      ->capture_default_str()
      ->check(CLI::Validator([](std::string& v) { return OneOf("a cloud device status", v, kCloudStatuses); },
                             "WORD"));
  app.add_option("--registration", registration,
                 "without --cloud-state: file for the device's registration record (default: registration.json "
                 "in the data folder)")
      ->excludes(cloudOpt);
  bool derivedKey = false;
  app.add_flag("--derived-device-key", derivedKey,
               "write no k2: the device key is derived from the system volume's file-system UUID, as the agent "
               "derives it at every start (reformatting that volume loses the key)");
  bool force = false;
  app.add_flag("--force", force, "replace an existing enrolment (new keys; the agent's local user data is rebuilt)");
  app.footer(platform::ServiceAccountHelp(db::kProxyAccount) + "\n" + kEnvironmentHelp +
             "\nExit codes: 0 enrolled, 1 enrolment failed, 2 already enrolled (kept; --force replaces it), 64 bad "
             "command line.");
  if (int rc = cli::Parse(app, argc, argv); rc >= 0) return rc;

  try {
    auto d = utils::GetDataFolder();
    if (!d) throw std::runtime_error(d.error().Message());
    std::vector<std::string> present;
    for (const char* f : kEnrolmentFiles) {
      if (std::filesystem::exists(*d / f)) present.emplace_back(f);
    }
    const std::string existing = "tenant " + FileText(*d / "tenant") + ", domain " + FileText(*d / "domain") +
                                 ", status " + FileText(*d / "device_status");
    if (!present.empty() && !force) {
      std::fprintf(stderr,
                   "enroll: this device is already enrolled in %s (%s); nothing was changed.\n"
                   "        --force replaces that enrolment with new keys and the values given here.\n",
                   d->string().c_str(), existing.c_str());
      return kAlreadyEnrolled;
    }
    // The data folder is closed to other local users from its creation, and one somebody else
    // made or opened before is taken back (the maker's folder above holds nothing secret).
    // Everything made inside is the owner's alone (the tool runs with a umask of 077); an older
    // enrolment's looser modes are narrowed too.
    auto repaired = platform::ProtectDataFolder(*d, true);
    if (!repaired) throw std::runtime_error("data folder permissions: " + repaired.error().Message());
    std::filesystem::create_directories(*d / "log");
    std::filesystem::create_directories(*d / "data");
    Check(utils::NarrowToOwner(*d), "data folder permissions");
    // The agent's own code logs as it collects the device facts; that goes to the tool's own
    // log file, not between the lines of what it made.
    logger::ResetLogPathAndLogLevel((*d / "log" / "enroll.log").string(), (*d / "component.debug").string());
    // Before anything of an enrolment is written or replaced: a system volume that gives no
    // UUID leaves the folder as it was.
    std::optional<crypto::Bytes> derived;
    if (derivedKey) {
      auto uuid = sysfacts::GetSystemVolumeUuid();
      if (!uuid) throw std::runtime_error("derived device key: " + uuid.error().Message());
      derived = crypto::DeriveKey2(*uuid);
      if (derived->empty()) throw std::runtime_error("derived device key: MD5 digest failed");
      crypto::SetSystemVolumeUuid(std::make_shared<SystemVolumeUuid>());
    }
    std::printf("data folder   %s\n", d->string().c_str());
    if (!repaired->empty()) {
      logger::CLogger& log = logger::New("enroll");
      for (const auto& repair : *repaired) {
        std::printf("repaired      %s\n", repair.c_str());
        LOG_WARN(log, "data folder: {}", repair);
      }
    }
    if (!present.empty()) {
      std::printf("replacing     the enrolment there (%s): device keys k2 and private.key, the random key\n", existing.c_str());
      // The verifier database is sealed under the old random key; the next user sync rebuilds it.
      std::error_code ec;
      if (std::filesystem::remove(*d / "data" / "verifier.db", ec)) {
        std::printf("replacing     data/verifier.db removed (sealed under the old random key; rebuilt by the next sync)\n");
      }
    }

    Check(utils::SetConfig("tenant", tenant), "tenant");
    Check(utils::SetConfig("domain", domain), "domain");
    Check(utils::SetConfig("device_status", status), "device_status");
    Check(utils::SetConfig("config_version", "4"), "config_version");
    std::printf("configuration tenant=%s domain=%s status=%s config_version=4\n", tenant.c_str(), domain.c_str(),
                status.c_str());

    crypto::Bytes k2;
    if (derived) {
      // A k2 left by a replaced enrolment would take precedence over the derived key.
      std::filesystem::remove(*d / "k2");
      k2 = std::move(*derived);
    } else {
      k2 = RandomBytes(32);
      Check(utils::ReplaceFile(*d / "k2", std::string_view(reinterpret_cast<char*>(k2.data()), k2.size()), 0600),
            "k2");
    }
    Pkey rsa(EVP_RSA_gen(2048));
    if (!rsa) throw std::runtime_error("RSA key generation failed");
    std::string key = PrivateKeyText(rsa.get());
    Check(crypto::SetPrivateKey(key), "private.key");
    OPENSSL_cleanse(key.data(), key.size());
    std::printf(derivedKey ? "device key    derived from the system volume's UUID (no k2), private.key (RSA-2048, "
                             "sealed under it)\n"
                           : "device key    k2 (32 random bytes), private.key (RSA-2048, sealed under k2)\n");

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

    devcloud::DeviceRecord device{sig->BiosUuid, tenant, PublicKeyPem(rsa.get()), B64(k2), B64(master), cloudStatus};
    if (!cloudState.empty()) {
      RegisterWithCloud(cloudState, device);
    } else {
      const std::filesystem::path file = registration.empty() ? *d / "registration.json" : std::filesystem::path(registration);
      WriteRecord(file, device);
      std::printf(
          "registration  device %s: record written to %s (owner-only; it holds the device and master keys)\n"
          "              hand it to the cloud (the development cloud takes it as <state>/devices/%s.json), then "
          "delete it\n",
          device.uuid.c_str(), file.string().c_str(), device.uuid.c_str());
    }
    OPENSSL_cleanse(device.device_key_b64.data(), device.device_key_b64.size());
    OPENSSL_cleanse(device.master_key_b64.data(), device.master_key_b64.size());
    OPENSSL_cleanse(master.data(), master.size());
    OPENSSL_cleanse(k2.data(), k2.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "enroll failed: %s\n", e.what());
    return kFailed;
  }
  return kEnrolled;
}
