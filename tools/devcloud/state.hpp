#pragma once
// The development cloud's state folder, shared with the enrolment tool that fills it:
//
//   <state>/devices/<uuid>.json          one DeviceRecord per enrolled device (0600)
//   <state>/directory.json               the directory: tenant and users (0600)
//   <state>/uploads/<uuid>/<channel>.jsonl  every upload, one JSON line each
//   <state>/ca.pem                       development CA certificate (agents trust it)
//   <state>/server.pem, server.key       TLS certificate and key for 127.0.0.1 and localhost
//   <state>/packages/                    upgrade packages served over plain HTTP
//   <state>/admin.json                   admin port, files port and the admin token (0600)
//
// Header only, so that the enrolment tool can include it without linking the cloud.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace devcloud {

// One enrolled device.
struct DeviceRecord {
  std::string uuid;            // the hardware UUID the agent sends in its client-info header
  std::string tenant;          // must match the tenant in that header
  std::string public_key_pem;  // the device's RSA public key (SPKI or PKCS#1 PEM)
  std::string device_key_b64;  // the device key ("k2" content), standard Base64
  std::string master_key_b64;  // the device master key, standard Base64
  std::string status;          // status answered on "deviceStatus": "staged", "updated", ...
  ORBIX_JSON_FIELDS(JSON_FIELD(DeviceRecord, uuid, "uuid"), JSON_FIELD(DeviceRecord, tenant, "tenant"),
                    JSON_FIELD(DeviceRecord, public_key_pem, "public_key_pem"),
                    JSON_FIELD(DeviceRecord, device_key_b64, "device_key_b64"),
                    JSON_FIELD(DeviceRecord, master_key_b64, "master_key_b64"),
                    JSON_FIELD(DeviceRecord, status, "status"))
};

// Cloud-side device status words and what the agent makes of them.
inline constexpr std::string_view kDeviceStaged = "staged";
inline constexpr std::string_view kDeviceApproved = "updated";  // also "non-updated"
inline constexpr std::string_view kDeviceRemoved = "console-removed";

// One directory user. A hand-written or enrolled entry may carry "password"; the cloud turns it
// into hash_type/hash_meta/srp_salt/srp_verifier when it loads the file and drops the password.
struct DirectoryUser {
  std::string id;
  std::string username;
  std::string password;  // input only, never kept
  std::string full_name;
  std::string status = "Active";  // "Active", "Disabled", "Staged", "PasswordPending", "PasswordExpired"
  std::string privilege = "general";  // "administrator", "general", "sudo", "local_admin"
  int64_t version = 1;
  int64_t uid = 0;
  int64_t gid = 0;
  bool forbidden = false;  // may not use any device: answered in "forbidden"
  std::string hash_type;
  std::string hash_meta;
  std::string srp_salt;      // hexadecimal
  std::string srp_verifier;  // hexadecimal
  std::string totp_key;
  ORBIX_JSON_FIELDS(JSON_FIELD(DirectoryUser, id, "id"), JSON_FIELD(DirectoryUser, username, "username"),
                    JSON_FIELD(DirectoryUser, password, "password"), JSON_FIELD(DirectoryUser, full_name, "full_name"),
                    JSON_FIELD(DirectoryUser, status, "status"), JSON_FIELD(DirectoryUser, privilege, "privilege"),
                    JSON_FIELD(DirectoryUser, version, "version"), JSON_FIELD(DirectoryUser, uid, "uid"),
                    JSON_FIELD(DirectoryUser, gid, "gid"), JSON_FIELD(DirectoryUser, forbidden, "forbidden"),
                    JSON_FIELD(DirectoryUser, hash_type, "hash_type"), JSON_FIELD(DirectoryUser, hash_meta, "hash_meta"),
                    JSON_FIELD(DirectoryUser, srp_salt, "srp_salt"),
                    JSON_FIELD(DirectoryUser, srp_verifier, "srp_verifier"),
                    JSON_FIELD(DirectoryUser, totp_key, "totp_key"))
};

struct DirectoryFile {
  std::string tenant;
  std::vector<DirectoryUser> users;
  ORBIX_JSON_FIELDS(JSON_FIELD(DirectoryFile, tenant, "tenant"), JSON_FIELD(DirectoryFile, users, "users"))
};

// What "serve" publishes for "admin" and scripts.
struct AdminInfo {
  int port = 0;        // cloud (wss)
  int admin_port = 0;  // admin HTTP+JSON
  int files_port = 0;  // package files over HTTP
  std::string token;   // admin requests carry "Authorization: Bearer <token>"
  ORBIX_JSON_FIELDS(JSON_FIELD(AdminInfo, port, "port"), JSON_FIELD(AdminInfo, admin_port, "admin_port"),
                    JSON_FIELD(AdminInfo, files_port, "files_port"), JSON_FIELD(AdminInfo, token, "token"))
};

// Paths inside one state folder.
class StateLayout {
 public:
  explicit StateLayout(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path Devices() const { return root_ / "devices"; }
  std::filesystem::path Device(std::string_view uuid) const { return Devices() / (std::string(uuid) + ".json"); }
  std::filesystem::path Directory() const { return root_ / "directory.json"; }
  std::filesystem::path Uploads() const { return root_ / "uploads"; }
  std::filesystem::path Upload(std::string_view uuid, std::string_view channel) const {
    return Uploads() / std::string(uuid) / (std::string(channel) + ".jsonl");
  }
  std::filesystem::path CaCert() const { return root_ / "ca.pem"; }
  std::filesystem::path ServerCert() const { return root_ / "server.pem"; }
  std::filesystem::path ServerKey() const { return root_ / "server.key"; }
  std::filesystem::path Packages() const { return root_ / "packages"; }
  std::filesystem::path Admin() const { return root_ / "admin.json"; }

 private:
  std::filesystem::path root_;
};

// A name that may stand as one path component in the state folder (device UUIDs, channels,
// package names): letters, digits, "-", "_" and "." and not starting with ".".
inline bool IsSafeName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace devcloud
