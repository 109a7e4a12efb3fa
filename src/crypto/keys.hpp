#pragma once
// The agent's key chain: the device key ("k2" or derived from the system volume's UUID), the
// device's private signing key file "private.key", and the process-wide device master key that
// opens the random key. Every blob is in the AES-GCM form of crypto/aead.hpp.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "crypto/aead.hpp"
#include "crypto/protector.hpp"

namespace crypto {

// Where the derived device key takes the system volume's UUID from.
class ISystemVolumeUuid {
 public:
  virtual ~ISystemVolumeUuid() = default;
  virtual core::Result<std::string> GetSystemVolumeUuid() = 0;
};
// Binds the process-wide source (the system-facts manager at start; doubles in tests).
// Until bound, deriving the device key fails.
void SetSystemVolumeUuid(std::shared_ptr<ISystemVolumeUuid> source);
std::shared_ptr<ISystemVolumeUuid> SystemVolumeUuid();

// The two fixed texts around the volume UUID in the device key derivation. They must match
// whatever produced the device's encrypted files (the enrolment side); never logged.
struct Key2Texts {
  std::string prefix;  // 24 characters by default
  std::string suffix;  // 9 characters by default
};
Key2Texts DefaultKey2Texts();
// Replaces the process-wide texts (settings); the defaults apply until then.
void SetKey2Texts(Key2Texts texts);
// MD5(prefix + volumeUuid + suffix) with the current texts: the derived device key.
Bytes DeriveKey2(std::string_view volumeUuid);

// The device key: the whole content of D/k2 when that file exists, else derived from the
// system volume's UUID (failure logged "GetSystemVolumeUuid failed, ..." and returned).
core::Result<Bytes> GetKey2();

// Encrypts text under the device key into D/private.key (owner read-write).
core::Status SetPrivateKey(std::string_view text);
// Reads and decrypts D/private.key.
core::Result<std::string> GetPrivateKey();

// Takes the master key as delivered: Base64 of a blob under the device key. On success the
// process-wide master key holds it; on failure the previous master key stays.
core::Status DecryptMasterKey(std::string_view text);
// Decrypts a blob under the master key into a new Protector owned by the caller.
// Before any master key: "Failed to new cipher (...)".
// withBase64: the Protector's Base64 form is materialised already (Protector::SetWithBase64).
core::Result<std::unique_ptr<Protector>> MasterDecrypt(ByteView blob, bool withBase64 = false);
// True until the first successful DecryptMasterKey.
bool MasterKeyIsEmpty();
// Empties the master key (tests only; the agent never empties it).
void ResetMasterKeyForTest();

}  // namespace crypto
