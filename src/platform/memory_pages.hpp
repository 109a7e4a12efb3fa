#pragma once
// Whole pages of memory straight from the operating system, for secrets: allocate, change
// protection, lock into physical memory, release, and a few checks used by tests.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.hpp"

namespace platform {

enum class PageAccess { kReadWrite, kReadOnly };

// The operating system's page size.
std::size_t PageSize();

// Fresh read-write, zeroed pages of at least size bytes (a whole number of pages), left out
// of core dumps.
core::Result<std::span<std::uint8_t>> AllocPages(std::size_t size);
core::Status FreePages(std::span<std::uint8_t> pages);
core::Status ProtectPages(std::span<std::uint8_t> pages, PageAccess access);
core::Status LockPages(std::span<std::uint8_t> pages);
core::Status UnlockPages(std::span<std::uint8_t> pages);
// Overwrites with zeros in a way the compiler may not drop.
void SecureZero(std::span<std::uint8_t> bytes);

// Makes the process not dumpable: no core dump, and no other process of the same user may
// attach to it or read its memory.
core::Status ExcludeProcessFromDumps();
bool ProcessIsDumpable();

// Whether the kernel leaves the mapping holding addr out of core dumps.
core::Result<bool> PageExcludedFromDumps(const void* addr);
// The current protection of the page holding addr, as the kernel reports it.
core::Result<PageAccess> QueryPageAccess(const void* addr);
// Whether a write of one byte at addr faults (true) or succeeds (false); the byte and the
// page's protection are as before afterwards. The probe gives up after limit.
core::Result<bool> WriteFaults(void* addr, std::chrono::milliseconds limit);

}  // namespace platform
