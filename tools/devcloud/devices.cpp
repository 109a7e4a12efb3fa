/*
 * Reads device records from their JSON files, rewrites one when its status changes, and builds the
 * encrypted master key answer. The private find scans the folder and also returns the path of the
 * match, which SetStatus needs to write back to the same file. Nothing is cached, and buffers that
 * held key material are wiped after use.
 */
#include "devcloud/devices.hpp"

#include <openssl/crypto.h>

#include "core/format.hpp"
#include "crypto/keys.hpp"
#include "devcloud/files.hpp"
#include "devcloud/log.hpp"
#include "signature/base64.hpp"

namespace devcloud {
namespace {

// Owns decoded key bytes and wipes them on every way out of the scope. OPENSSL_cleanse is used
// because a plain memset before the memory is freed may be optimised away.
struct Wiped {
  std::vector<std::uint8_t> bytes;
  ~Wiped() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

}  // namespace

core::Result<std::pair<DeviceRecord, std::filesystem::path>> DeviceStore::find(std::string_view uuid) const {
  std::error_code ec;
  std::filesystem::directory_iterator it(layout_.Devices(), ec), end;
  // A missing or unreadable folder gives the same error as a device that is not enrolled.
  if (ec) return core::Fail(core::Errorf("unknown device {}", core::Quoted{uuid}));
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec) || it->path().extension() != ".json") continue;
    auto text = ReadText(it->path());
    if (!text) continue;
    auto rec = core::json::Decode<DeviceRecord>(*text);
    // The file text contains the device's keys, so it is wiped before the decode result is even
    // looked at.
    OPENSSL_cleanse(text->data(), text->size());
    if (!rec) {
      LOG_WARN(Log(), "Skipping device file '{}': {}", it->path().string(), rec.error());
      continue;
    }
    // A record without a UUID takes its file name: ab12.json becomes device ab12.
    if (rec->uuid.empty()) rec->uuid = it->path().stem().string();
    if (SameName(rec->uuid, uuid)) return std::make_pair(std::move(*rec), it->path());
  }
  return core::Fail(core::Errorf("unknown device {}", core::Quoted{uuid}));
}

core::Result<DeviceRecord> DeviceStore::Find(std::string_view uuid) const {
  auto found = find(uuid);
  if (!found) return core::Fail(found.error());
  return std::move(found->first);
}

// Files that cannot be read or decoded are left out, and the order is that of the directory
// iterator, which is unspecified. The records include their key fields.
std::vector<DeviceRecord> DeviceStore::List() const {
  std::vector<DeviceRecord> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(layout_.Devices(), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    auto text = ReadText(it->path());
    if (!text) continue;
    if (auto rec = core::json::Decode<DeviceRecord>(*text)) out.push_back(std::move(*rec));
    OPENSSL_cleanse(text->data(), text->size());
  }
  return out;
}

core::Status DeviceStore::SetStatus(std::string_view uuid, std::string_view status) {
  // Held from the read to the write, so two status changes cannot both start from the same old
  // record.
  std::lock_guard lock(mu_);
  auto found = find(uuid);
  if (!found) return core::Fail(found.error());
  auto& [rec, path] = *found;
  std::string old = rec.status;
  rec.status = std::string(status);
  if (auto st = WriteSecretFile(path, core::json::Encode(rec) + "\n"); !st) return st;
  LOG_INFO(Log(), "Device {} status {} -> {}", rec.uuid, core::Quoted{old}, core::Quoted{status});
  return core::Ok();
}

core::Result<std::string> MetaKeyAnswer(const DeviceRecord& device) {
  auto deviceKey = signature::Base64Decode(device.device_key_b64);
  if (!deviceKey) return core::Fail(core::Wrapf(deviceKey.error(), "device key of {}: {}", device.uuid, deviceKey.error()));
  Wiped key{std::move(*deviceKey)};
  auto masterKey = signature::Base64Decode(device.master_key_b64);
  if (!masterKey) return core::Fail(core::Wrapf(masterKey.error(), "master key of {}: {}", device.uuid, masterKey.error()));
  Wiped master{std::move(*masterKey)};
  // The first argument is the plaintext and the second the key; swapping them would send the
  // device key encrypted under the master key.
  auto blob = crypto::Encrypt(master.bytes, key.bytes);
  if (!blob) return core::Fail(blob.error());
  return signature::Base64Encode(std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
}

}  // namespace devcloud
