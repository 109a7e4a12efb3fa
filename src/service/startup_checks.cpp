/*
 * Compares the machine's hardware signature with the stored one and brings up the encrypted
 * verifier database. checkDeviceSignature publishes the fresh signature under g_sigMu, where
 * CurrentSignature reads it, so the check has to run before anything uses the identity.
 * initializeVerifierDb unlocks the random key with the master key first; once it holds that key, a
 * failing step goes to recoverVerifierDb, which starts again with an empty file.
 */
#include "service/startup_checks.hpp"

#include <filesystem>
#include <mutex>

#include "crypto/keys.hpp"
#include "db/databases.hpp"
#include "service/log.hpp"
#include "updater/updater.hpp"
#include "utils/data_folder.hpp"

namespace service {
namespace {

std::mutex g_sigMu;
device_uuid::DeviceSignature g_current;

}  // namespace

device_uuid::DeviceSignature CurrentSignature() {
  std::lock_guard lock(g_sigMu);
  return g_current;
}

core::Result<bool> checkDeviceSignature(const device_uuid::Sources& sources) {
  auto path = utils::GetDataFolder("device_signature");
  if (!path) return core::Fail(path.error());
  auto fresh = device_uuid::CollectDeviceSignature(sources);
  if (!fresh) return core::Fail(fresh.error());
  {
    // Published before the stored file is read, so the identity is available even when loading or
    // saving fails below.
    std::lock_guard lock(g_sigMu);
    g_current = *fresh;
  }
  auto stored = device_uuid::LoadFromFile(*path);
  if (!stored) return core::Fail(stored.error());
  // Compared before the save replaces the old signature. A change is therefore reported once, and
  // the next start compares with the new hardware.
  const bool changed = device_uuid::CompareSignature(*stored, *fresh);
  if (auto st = device_uuid::SaveToFile(*path, *fresh); !st) return core::Fail(st.error());
  return changed;
}

namespace {

// Deletes the verifier database and opens it again empty; the user sync fills it.
core::Status recoverVerifierDb(crypto::Protector& key, updater::VerifierdbUpdater& u, const core::Error& cause) {
  // Each failure below returns the cause that led here, so the caller sees the first error and the
  // later one is only logged.
  LOG_ERROR(Log(), "initializeVerifierDb failed, remove db file directly and wait to rebuild");
  auto path = db::GetVerifierDbPath();
  if (!path) {
    LOG_ERROR(Log(), "db.GetVerifierDbPath failed, {}", path.error());
    return core::Fail(cause);
  }
  std::error_code ec;
  // remove gives false without an error code when the file does not exist. That counts as deleted;
  // only a real error ends the recovery.
  if (!std::filesystem::remove(*path, ec) && ec) {
    LOG_ERROR(Log(), "os.Remove failed, {}", ec.message());
    return core::Fail(cause);
  }
  if (auto st = db::VerifierDb().Init(key); !st) {
    LOG_ERROR(Log(), "Unable to init verifier db ({})", st.error());
    return core::Fail(cause);
  }
  if (auto st = u.SetVersion(2); !st) {
    LOG_ERROR(Log(), "SetVersion for Verifierdb failed ({})", st.error());
    return core::Fail(cause);
  }
  LOG_INFO(Log(), "recover verifier db success");
  return {};
}

}  // namespace

core::Status initializeVerifierDb() {
  // A failure before the key is unlocked leaves the database file alone, because a new one could
  // not be opened without the key either.
  auto blob = db::RandomDb().RandomKeyByMaster();
  if (!blob) {
    LOG_ERROR(Log(), "Unable to get encRKey ({})", blob.error());
    return core::Fail(blob.error());
  }
  auto key = crypto::MasterDecrypt(*blob);
  if (!key) {
    LOG_ERROR(Log(), "Unable to create r key protector ({})", key.error());
    return core::Fail(key.error());
  }
  // The key is needed only to open the database; the Protector wipes it when this returns.
  std::unique_ptr<crypto::Protector> rKey = std::move(*key);

  updater::VerifierdbUpdater u;
  if (auto st = updater::Update(u); !st) {
    LOG_ERROR(Log(), "Update verifier db failed {}", st.error());
    return recoverVerifierDb(*rKey, u, st.error());
  }
  if (auto st = db::VerifierDb().Init(*rKey); !st) {
    LOG_ERROR(Log(), "Unable to init verifier db ({})", st.error());
    return recoverVerifierDb(*rKey, u, st.error());
  }
  if (auto st = u.SetVersion(2); !st) {
    LOG_ERROR(Log(), "SetVersion for Verifierdb failed ({})", st.error());
    return recoverVerifierDb(*rKey, u, st.error());
  }
  return {};
}

}  // namespace service
