#include "platform/memory_pages.hpp"

#include <windows.h>

#include <atomic>
#include <mutex>

#include "platform/windows/win_text.hpp"

namespace platform {

std::size_t PageSize() {
  static const std::size_t size = [] {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwPageSize > 0 ? static_cast<std::size_t>(info.dwPageSize) : std::size_t{4096};
  }();
  return size;
}

core::Result<std::span<std::uint8_t>> AllocPages(std::size_t size) {
  const std::size_t page = PageSize();
  size = (size + page - 1) / page * page;
  if (size == 0) size = page;
  // Committed pages come zeroed.
  void* p = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) return core::Fail(win::CallError("VirtualAlloc", GetLastError()));
  return std::span<std::uint8_t>(static_cast<std::uint8_t*>(p), size);
}

core::Status FreePages(std::span<std::uint8_t> pages) {
  if (!VirtualFree(pages.data(), 0, MEM_RELEASE)) return core::Fail(win::CallError("VirtualFree", GetLastError()));
  return core::Ok();
}

core::Status ProtectPages(std::span<std::uint8_t> pages, PageAccess access) {
  DWORD old = 0;
  DWORD prot = access == PageAccess::kReadWrite ? PAGE_READWRITE : PAGE_READONLY;
  if (!VirtualProtect(pages.data(), pages.size(), prot, &old))
    return core::Fail(win::CallError("VirtualProtect", GetLastError()));
  return core::Ok();
}

core::Status LockPages(std::span<std::uint8_t> pages) {
  if (VirtualLock(pages.data(), pages.size())) return core::Ok();
  DWORD err = GetLastError();
  if (err != ERROR_WORKING_SET_QUOTA) return core::Fail(win::CallError("VirtualLock", err));
  // The default working set allows only a few dozen locked pages: grow it once and retry.
  SIZE_T lo = 0, hi = 0;
  HANDLE self = GetCurrentProcess();
  if (GetProcessWorkingSetSize(self, &lo, &hi)) {
    SetProcessWorkingSetSize(self, lo + 64 * pages.size(), hi + 64 * pages.size());
    if (VirtualLock(pages.data(), pages.size())) return core::Ok();
    err = GetLastError();
  }
  return core::Fail(win::CallError("VirtualLock", err));
}

core::Status UnlockPages(std::span<std::uint8_t> pages) {
  if (!VirtualUnlock(pages.data(), pages.size())) {
    DWORD err = GetLastError();
    // Pages that were never locked, or whose lock a protection change dropped.
    if (err != ERROR_NOT_LOCKED) return core::Fail(win::CallError("VirtualUnlock", err));
  }
  return core::Ok();
}

void SecureZero(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) SecureZeroMemory(bytes.data(), bytes.size());
}

core::Status ExcludeProcessFromDumps() {
  // No crash dialog and no error report (which would carry a memory dump) for this process.
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  return core::Ok();
}

bool ProcessIsDumpable() { return (GetErrorMode() & SEM_NOGPFAULTERRORBOX) == 0; }

core::Result<bool> PageExcludedFromDumps(const void*) {
  return core::Fail("per-page exclusion from dumps: not available on Windows");
}

core::Result<PageAccess> QueryPageAccess(const void* addr) {
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(addr, &info, sizeof info) == 0) return core::Fail(win::CallError("VirtualQuery", GetLastError()));
  if (info.State != MEM_COMMIT) return core::Fail(core::Errorf("no committed page holds address {}", addr));
  const DWORD p = info.Protect & 0xff;
  bool writable = p == PAGE_READWRITE || p == PAGE_WRITECOPY || p == PAGE_EXECUTE_READWRITE || p == PAGE_EXECUTE_WRITECOPY;
  return writable ? PageAccess::kReadWrite : PageAccess::kReadOnly;
}

namespace {

// The probe's state, read by the exception handler. One probe at a time.
std::mutex g_probeMu;
std::atomic<std::uintptr_t> g_probePage{0};
std::atomic<DWORD> g_probeThread{0};
std::atomic<bool> g_probeFaulted{false};
DWORD g_probeOldProtect = 0;

LONG CALLBACK ProbeHandler(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* rec = info->ExceptionRecord;
  if (rec->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || rec->NumberParameters < 2) return EXCEPTION_CONTINUE_SEARCH;
  if (GetCurrentThreadId() != g_probeThread.load() || rec->ExceptionInformation[0] != 1) return EXCEPTION_CONTINUE_SEARCH;
  const std::uintptr_t page = rec->ExceptionInformation[1] & ~(static_cast<std::uintptr_t>(PageSize()) - 1);
  if (page != g_probePage.load()) return EXCEPTION_CONTINUE_SEARCH;
  // Record the fault and open the page so the same write can complete; the probe restores it.
  g_probeFaulted = true;
  if (!VirtualProtect(reinterpret_cast<void*>(page), 1, PAGE_READWRITE, &g_probeOldProtect))
    return EXCEPTION_CONTINUE_SEARCH;
  return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

core::Result<bool> WriteFaults(void* addr, std::chrono::milliseconds) {
  // In this process: a vectored handler catches the write's access violation, records it and
  // lets the write (of the byte already there) complete; the old protection is put back.
  std::lock_guard lock(g_probeMu);
  g_probePage = reinterpret_cast<std::uintptr_t>(addr) & ~(static_cast<std::uintptr_t>(PageSize()) - 1);
  g_probeThread = GetCurrentThreadId();
  g_probeFaulted = false;
  void* handler = AddVectoredExceptionHandler(1, ProbeHandler);
  if (handler == nullptr) return core::Fail("write probe: no exception handler");
  auto* p = static_cast<volatile std::uint8_t*>(addr);
  *p = *p;
  RemoveVectoredExceptionHandler(handler);
  g_probeThread = 0;
  g_probePage = 0;
  if (g_probeFaulted) {
    DWORD ignored = 0;
    if (!VirtualProtect(addr, 1, g_probeOldProtect, &ignored))
      return core::Fail(win::CallError("VirtualProtect", GetLastError()));
  }
  return g_probeFaulted.load();
}

}  // namespace platform
