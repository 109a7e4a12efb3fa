/*
 * Keeps one secret at the start of a locked page and writes its text forms behind it on request.
 * Setting a secret fixes the place of each form; a request goes through newForm to encodeBase,
 * which opens the page, writes and closes it again, and a wipe goes through clearData. ref_ counts
 * the forms present and decides when a wipe makes the page read-only, and m_ guards the forms and
 * that count.
 */
#include "crypto/protector.hpp"

#include <cstring>

#include "crypto/log.hpp"
#include "platform/memory_pages.hpp"

namespace crypto {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Rounds up to whole groups of three: 16 bytes give 4 * (18 / 3) = 24 characters, padding
// included.
std::size_t base64Len(std::size_t n) { return 4 * ((n + 2) / 3); }

// Page bytes needed by a secret of n bytes with all three forms.
std::size_t pageNeed(std::size_t n) { return 4 * n + base64Len(n); }

// Writes two characters per byte, high half first, with no terminator: 0x4f becomes "4f".
void encodeHex(std::span<const std::uint8_t> in, std::uint8_t* out) {
  for (std::uint8_t b : in) {
    *out++ = static_cast<std::uint8_t>(kHexDigits[b >> 4]);
    *out++ = static_cast<std::uint8_t>(kHexDigits[b & 0x0f]);
  }
}

void encodeBase64(std::span<const std::uint8_t> in, std::uint8_t* out) {
  std::size_t i = 0;
  auto put = [&out](unsigned v) { *out++ = static_cast<std::uint8_t>(kBase64Alphabet[v & 0x3f]); };
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes form one 24-bit number cut into four 6-bit indexes: 0x4D 0x61 0x6E gives 19, 22,
    // 5, 46, which is "TWFu".
    unsigned v = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8) | in[i + 2];
    put(v >> 18), put(v >> 12), put(v >> 6), put(v);
  }
  const std::size_t rest = in.size() - i;
  if (rest == 1) {
    // One byte left fills two characters, the missing low bits being zero: 0x4D gives "TQ==".
    unsigned v = unsigned{in[i]} << 16;
    put(v >> 18), put(v >> 12);
    *out++ = '=';
    *out++ = '=';
  } else if (rest == 2) {
    // Two bytes left fill three characters: 0x4D 0x61 gives "TWE=".
    unsigned v = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8);
    put(v >> 18), put(v >> 12), put(v >> 6);
    *out++ = '=';
  }
}

}  // namespace

Protector::~Protector() { DestroyProtector(); }

core::Status Protector::Set(std::span<std::uint8_t> secret) { return set(secret); }

core::Status Protector::Set(std::span<char> secret) {
  return set({reinterpret_cast<std::uint8_t*>(secret.data()), secret.size()});
}

core::Status Protector::SetWithBase64(std::span<std::uint8_t> secret) { return set(secret, true); }

core::Status Protector::set(std::span<std::uint8_t> secret, bool withBase64) {
  const std::size_t n = secret.size();
  if (n == 0) return core::Fail("alloc without data");
  // A 4096-byte page holds at most 768 bytes of secret: 4 * 768 + 1024 = 4096. Both checks come
  // before any change, so a rejected secret leaves the held one and the caller's bytes as they
  // were.
  if (pageNeed(n) > platform::PageSize()) return core::Fail(core::Errorf("secret too large ({} bytes)", n));

  // The old page goes back first, so if Acquire fails the Protector is empty, but the caller still
  // has the new secret.
  DestroyProtector();

  auto acquired = Pool().Acquire();
  if (!acquired) return core::Fail(core::Wrapf(acquired.error(), "getBuffer ({})", acquired.error()));
  // The pool hands out pages read-write and locked.
  Buffer buf = *acquired;
  std::memcpy(buf.Data(), secret.data(), n);
  base_ = VolatileData{buf.Data(), n, n};
  // From here on the page has the only copy this call keeps; a later failure still leaves the
  // caller's bytes zeroed.
  platform::SecureZero(secret);
  // The slices must not overlap. For n = 16 the secret takes bytes 0 to 15, the plain form 16 to
  // 31, hexadecimal 32 to 63 and Base64 64 to 87.
  copy_ = buf.getEmptySlice(n, n);
  hexEncode_ = buf.getEmptySlice(2 * n, 2 * n);
  base64Encode_ = buf.getEmptySlice(4 * n, base64Len(n));
  ref_ = 0;
  if (withBase64) {
    encodeBase64(base_.Bytes(), base64Encode_.data);
    base64Encode_.ExpandToCapacity();
    ref_ = 1;
  }
  if (auto st = buf.denyAccess(); !st) {
    // buf_ is not set yet, so DestroyProtector would do nothing; the page and the views have to be
    // given up here.
    Pool().Release(buf);
    base_.Reset();
    copy_.Reset();
    hexEncode_.Reset();
    base64Encode_.Reset();
    ref_ = 0;
    return core::Fail(core::Wrapf(st.error(), "denyAccess: ({})", st.error()));
  }
  buf_ = buf;
  return core::Ok();
}

core::Result<std::string_view> Protector::NewString() { return newForm(copy_, Encoding::kPlain); }
core::Result<std::string_view> Protector::NewHexString() { return newForm(hexEncode_, Encoding::kHex); }
core::Result<std::string_view> Protector::NewBase64String() { return newForm(base64Encode_, Encoding::kBase64); }

core::Result<std::string_view> Protector::newForm(VolatileData& view, Encoding enc) {
  std::lock_guard lock(m_);
  if (!buf_) return core::Fail(kCredentialEmpty);
  // A secret has at least one byte, so an empty view can only mean that the form is not written
  // yet. Later requests return the same view without touching the page's protection.
  if (view.IsEmpty()) {
    if (auto st = encodeBase(view, enc); !st) return core::Fail(st.error());
  }
  return view.String();
}

// Writes one form into its view; the page is writable only while doing so.
core::Status Protector::encodeBase(VolatileData& view, Encoding enc) {
  if (auto st = buf_->allowAccess(); !st) {
    return core::Fail(core::Wrapf(st.error(), "failed to new bytes when un-protecting memory ({})", st.error()));
  }
  switch (enc) {
    case Encoding::kPlain:
      std::memcpy(view.data, base_.data, base_.len);
      break;
    case Encoding::kHex:
      encodeHex(base_.Bytes(), view.data);
      break;
    case Encoding::kBase64:
      encodeBase64(base_.Bytes(), view.data);
      break;
  }
  // Each form fills its slice exactly, so the full capacity is its length.
  view.ExpandToCapacity();
  core::Status result = buf_->allowReadAccess();
  if (!result) LOG_ERROR(Log(), "failed to new bytes when un-protecting read-only memory ({})", result.error());
  // Counted even if the page could not be made read-only, because the form is in place and its
  // wipe will count down.
  ++ref_;
  return result;
}

core::Status Protector::DestroyString() {
  std::lock_guard lock(m_);
  clearData(copy_);
  return core::Ok();
}

core::Status Protector::DestroyHexString() {
  std::lock_guard lock(m_);
  clearData(hexEncode_);
  return core::Ok();
}

core::Status Protector::DestroyBase64String() {
  std::lock_guard lock(m_);
  clearData(base64Encode_);
  return core::Ok();
}

core::Status Protector::Destroy() {
  std::lock_guard lock(m_);
  clearData(copy_);
  clearData(base64Encode_);
  clearData(hexEncode_);
  return core::Ok();
}

// Wipes one form. The page goes back to read-only once no form is left; while others
// remain it stays writable until the next materialisation or the last wipe.
void Protector::clearData(VolatileData& view) {
  // Skipping an empty view keeps a repeated wipe from lowering ref_ twice for one form.
  if (view.IsEmpty() || !buf_) return;
  if (auto st = buf_->allowAccess(); !st) {
    LOG_ERROR(Log(), "allowAccess: {}", st.error());
  } else {
    view.Clear();
  }
  if (ref_ == 0) return;
  // With two forms present, the first wipe leaves ref_ at 1 and the page writable; the second
  // reaches 0 and closes it.
  if (--ref_ == 0) {
    if (auto st = buf_->denyAccess(); !st) LOG_ERROR(Log(), "failed to clear bytes when protecting memory ({})", st.error());
  }
}

void Protector::DestroyProtector() {
  if (!buf_) return;
  // The views are only dropped, since the pool zeroes the whole page on release.
  base_.Reset();
  copy_.Reset();
  hexEncode_.Reset();
  base64Encode_.Reset();
  ref_ = 0;
  Pool().Release(*buf_);
  buf_.reset();
}

core::Status Protector::allowAccess() {
  if (!buf_) return core::Fail(kCredentialEmpty);
  return buf_->allowAccess();
}

core::Status Protector::denyAccess() {
  if (!buf_) return core::Fail(kCredentialEmpty);
  return buf_->denyAccess();
}

std::uint64_t Protector::Ref() const {
  std::lock_guard lock(m_);
  return ref_;
}

std::unique_ptr<Protector> NewProtector() { return std::make_unique<Protector>(); }

void DestroyProtector(Protector& p) { p.DestroyProtector(); }

}  // namespace crypto
