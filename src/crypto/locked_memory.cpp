/*
 * Hands out page-sized memory locked into RAM and recycles it. Acquire takes a queued page or
 * makes one through NewBuffer; Release makes the page writable, zeroes it, then queues or frees
 * it. One mutex guards the queue and the closed flag, but the protection calls on Buffer take no
 * lock, so a page's holder must order them itself.
 */
#include "crypto/locked_memory.hpp"

#include "crypto/log.hpp"
#include "platform/memory_pages.hpp"

namespace crypto {

logger::CLogger& Log() {
  static logger::CLogger& log = logger::New("lib_crypto");
  return log;
}

namespace {

void freeMem(const Buffer& buf) {
  if (auto st = platform::FreePages(buf.Span()); !st) {
    LOG_ERROR(Log(), "release memory failed ({}, 0x{:X})", st.error(), reinterpret_cast<std::uintptr_t>(buf.Data()));
  }
}

core::Status memProtect(const Buffer& buf, platform::PageAccess access) {
  if (auto st = platform::ProtectPages(buf.Span(), access); !st) {
    return core::Fail(core::Wrapf(st.error(), "protect memory failed ({})", st.error()));
  }
  return core::Ok();
}

// Changes the protection and locks the page again; only the protection change can fail.
core::Status protectAndLock(const Buffer& buf, platform::PageAccess access) {
  auto st = memProtect(buf, access);
  // The lock is tried even after a failed protection change, and st still carries that first
  // result.
  if (auto lk = platform::LockPages(buf.Span()); !lk) LOG_ERROR(Log(), "lock memory ({})", lk.error());
  return st;
}

}  // namespace

void VolatileData::Clear() {
  // Only len bytes are wiped, not cap, so a writer must raise len over everything it wrote before
  // this runs.
  platform::SecureZero({data, len});
  len = 0;
}

core::Status Buffer::allowAccess() const { return protectAndLock(*this, platform::PageAccess::kReadWrite); }
core::Status Buffer::allowReadAccess() const { return protectAndLock(*this, platform::PageAccess::kReadOnly); }
core::Status Buffer::denyAccess() const { return memProtect(*this, platform::PageAccess::kReadOnly); }

VolatileData Buffer::getEmptySlice(std::size_t offset, std::size_t capacity) const {
  // Nothing checks the range here: the caller must keep offset + capacity within the page.
  return VolatileData{data_ + offset, 0, capacity};
}

core::Result<Buffer> NewBuffer() {
  auto pages = platform::AllocPages(platform::PageSize());
  if (!pages) {
    LOG_ERROR(Log(), "allocate memory failed ({})", pages.error());
    return core::Fail(pages.error());
  }
  Buffer buf(pages->data(), pages->size());
  if (auto st = platform::LockPages(buf.Span()); !st) {
    freeMem(buf);
    return core::Fail(core::Wrapf(st.error(), "memLock: {}", st.error()));
  }
  return buf;
}

LockedMemoryPool::LockedMemoryPool(std::size_t capacity) : capacity_(capacity) {
  // A short start is not final: if the fourth page fails, 3 are queued, and pages Acquire makes
  // later join the queue when released.
  for (std::size_t i = 0; i < capacity_; ++i) {
    auto buf = NewBuffer();
    if (!buf) {
      LOG_ERROR(Log(), "locking memory failed ({})", buf.error());
      break;
    }
    queue_.push_back(*buf);
  }
}

LockedMemoryPool::~LockedMemoryPool() {
  // Reaches only queued pages, which were zeroed on release or never handed out.
  for (const Buffer& buf : queue_) {
    (void)platform::UnlockPages(buf.Span());
    freeMem(buf);
  }
}

core::Result<Buffer> LockedMemoryPool::Acquire() {
  std::lock_guard lock(m_);
  if (closed_) return core::Fail("pool is closed");
  if (!queue_.empty()) {
    Buffer buf = queue_.front();
    queue_.pop_front();
    return buf;
  }
  LOG_WARN(Log(), "acquire additional memory");
  return NewBuffer();
}

void LockedMemoryPool::Release(Buffer buf) {
  if (!buf.Valid()) return;
  std::lock_guard lock(m_);
  // A page usually comes back read-only, and the wipe below would fault on it.
  if (auto st = buf.allowAccess(); !st) {
    LOG_ERROR(Log(), "un-protecting memory ({})", st.error());
    freeMem(buf);
    return;
  }
  platform::SecureZero(buf.Span());
  // With capacity 10 and 12 pages out, the first ten releases fill the queue and the last two are
  // freed.
  if (!closed_ && queue_.size() < capacity_) {
    queue_.push_back(buf);
    return;
  }
  LOG_WARN(Log(), "release additional memory");
  if (auto st = platform::UnlockPages(buf.Span()); !st) LOG_ERROR(Log(), "unlock memory ({})", st.error());
  freeMem(buf);
}

std::size_t LockedMemoryPool::Queued() const {
  std::lock_guard lock(m_);
  return queue_.size();
}

void LockedMemoryPool::Close() {
  std::lock_guard lock(m_);
  closed_ = true;
}

LockedMemoryPool& Pool() {
  // Never destroyed: Protectors with static lifetime give their pages back during exit.
  static LockedMemoryPool* pool = new LockedMemoryPool(kPoolCapacity);
  return *pool;
}

}  // namespace crypto
