#pragma once
// Locked pages for secrets: a page that never leaves physical memory, a view into it, and
// the process-wide pool of pre-locked pages that Protectors draw from.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string_view>

#include "core/error.hpp"

namespace crypto {

// Room the pool keeps for pages; beyond it pages are made on demand and freed on release.
inline constexpr std::size_t kPoolCapacity = 10;

// A view into a page: `len` bytes of `cap` reserved are valid.
struct VolatileData {
  std::uint8_t* data = nullptr;
  std::size_t len = 0;
  std::size_t cap = 0;

  // Zeroes the valid bytes and makes the view empty (the room stays reserved).
  void Clear();
  void ExpandToCapacity() { len = cap; }
  bool IsEmpty() const { return len == 0; }
  // A text view over the valid bytes, no copy.
  std::string_view String() const { return {reinterpret_cast<const char*>(data), len}; }
  std::span<const std::uint8_t> Bytes() const { return {data, len}; }
  void Reset() { *this = VolatileData{}; }
};

// One page from the operating system, locked into memory. A plain handle: whoever holds it
// gives it back through the pool.
class Buffer {
 public:
  Buffer() = default;
  Buffer(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t* Data() const { return data_; }
  std::size_t Size() const { return size_; }
  std::span<std::uint8_t> Span() const { return {data_, size_}; }
  bool Valid() const { return data_ != nullptr; }

  // Read-write and locked again; a failed lock is only logged.
  core::Status allowAccess() const;
  // Read-only and locked again; a failed lock is only logged.
  core::Status allowReadAccess() const;
  // Read-only (the protection change alone).
  core::Status denyAccess() const;
  // An empty view with room for capacity bytes at offset.
  VolatileData getEmptySlice(std::size_t offset, std::size_t capacity) const;

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Makes one page: read-write and locked. Errors: the allocation's, or "memLock: <cause>".
core::Result<Buffer> NewBuffer();

class LockedMemoryPool {
 public:
  // Fills the pool with up to `capacity` pages; stops at the first page that cannot be made.
  explicit LockedMemoryPool(std::size_t capacity = kPoolCapacity);
  ~LockedMemoryPool();
  LockedMemoryPool(const LockedMemoryPool&) = delete;
  LockedMemoryPool& operator=(const LockedMemoryPool&) = delete;

  // A queued page, else a new one made outside the queue; read-write and locked either way.
  core::Result<Buffer> Acquire();
  // Zeroes the page and queues it; a page that finds the queue full is unlocked and freed.
  void Release(Buffer buf);

  // Pages waiting in the queue.
  std::size_t Queued() const;
  std::size_t Capacity() const { return capacity_; }
  // Shuts the queue: later Acquire calls fail with "pool is closed", releases free the page.
  void Close();

 private:
  mutable std::mutex m_;
  std::size_t capacity_;
  bool closed_ = false;
  std::deque<Buffer> queue_;
};

// The process-wide pool, filled on first use.
LockedMemoryPool& Pool();

}  // namespace crypto
