#pragma once
// Protector: one secret held in a locked page that stays read-only while nobody writes to
// it. The plain, lowercase hexadecimal and padded Base64 text forms are written into the
// same page and handed out as views, so no secret text is ever built on the heap.
//
//   auto p = crypto::NewProtector();
//   if (auto st = p->Set(keyBytes); !st) ...      // keyBytes now reads as zeros
//   auto hex = p->NewHexString();                 // view into the page, valid until the wipe
//   ... use *hex ...
//   p->DestroyHexString();
//
// Materialising and wiping forms may run from several threads; Set, DestroyProtector,
// IsEmpty, allowAccess and denyAccess must not run concurrently with anything else on the
// same Protector (its owner serialises them).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "crypto/locked_memory.hpp"

namespace crypto {

inline const core::Error kCredentialEmpty{"credential is empty"};

class Protector {
 public:
  Protector() = default;
  // Gives the page back to the pool (DestroyProtector).
  ~Protector();
  Protector(const Protector&) = delete;
  Protector& operator=(const Protector&) = delete;

  // Takes the secret into a locked page and overwrites the caller's bytes with zeros.
  // A held secret is replaced (its page is wiped by the pool first).
  // Errors: "alloc without data", "getBuffer (...)", "denyAccess: (...)",
  // and "secret too large (<n> bytes)" when the secret and its forms do not fit one page.
  core::Status Set(std::span<std::uint8_t> secret);
  core::Status Set(std::span<char> secret);
  core::Status Set(std::string& secret) { return Set(std::span<char>(secret.data(), secret.size())); }
  core::Status Set(std::vector<std::uint8_t>& secret) { return Set(std::span<std::uint8_t>(secret)); }
  // Set, with the Base64 form materialised while the page is still writable (as if
  // NewBase64String had been called): one protection change instead of three.
  core::Status SetWithBase64(std::span<std::uint8_t> secret);

  bool IsEmpty() const { return !buf_.has_value(); }

  // The text forms, materialised on first request. Each returned view points into the page
  // and stays valid until its wipe, Destroy, Set or DestroyProtector; never write to it.
  // An empty Protector gives "credential is empty".
  core::Result<std::string_view> NewString();
  core::Result<std::string_view> NewHexString();
  core::Result<std::string_view> NewBase64String();
  core::Result<std::string_view> NewRandomKeyString() { return NewBase64String(); }

  // Wipe one form; always succeed.
  core::Status DestroyString();
  core::Status DestroyHexString();
  core::Status DestroyBase64String();
  core::Status DestroyRandomKeyString() { return DestroyBase64String(); }
  // Wipes the plain, Base64 and hexadecimal forms; the secret stays.
  core::Status Destroy();

  // Returns the page to the pool and empties the Protector.
  void DestroyProtector();

  // Make the page read-write and locked, or read-only; "credential is empty" when empty.
  core::Status allowAccess();
  core::Status denyAccess();
  // The secret itself, in place (no copy); empty when the Protector is empty. Read it only
  // between allowAccess and denyAccess if the page may be written meanwhile.
  std::span<const std::uint8_t> raw() const { return base_.Bytes(); }

  // Number of text forms currently materialised (0 to 3).
  std::uint64_t Ref() const;
  // Start of the page in use, or nullptr (for tests that inspect the page's protection).
  const void* PageAddress() const { return buf_ ? buf_->Data() : nullptr; }

 private:
  enum class Encoding { kPlain, kHex, kBase64 };
  core::Status set(std::span<std::uint8_t> secret, bool withBase64 = false);
  core::Result<std::string_view> newForm(VolatileData& view, Encoding enc);
  core::Status encodeBase(VolatileData& view, Encoding enc);
  void clearData(VolatileData& view);

  std::optional<Buffer> buf_;
  mutable std::mutex m_;
  std::uint64_t ref_ = 0;
  VolatileData base_;
  VolatileData copy_;
  VolatileData hexEncode_;
  VolatileData base64Encode_;
};

// A new, empty Protector.
std::unique_ptr<Protector> NewProtector();
// Returns the page to the pool and empties the Protector (also done by its destructor).
void DestroyProtector(Protector& p);

}  // namespace crypto
