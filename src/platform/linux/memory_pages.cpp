/*
 * Manages whole memory pages for secrets and offers probes that ask the kernel for their real
 * state. Pages are mapped read-write and left out of core dumps; callers then lock, protect, wipe
 * and free them through separate calls on the same span. The probes read the process's own maps
 * under /proc, or try a write in a forked child so that a fault cannot hurt the caller.
 */
#include "platform/memory_pages.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace platform {
namespace {

core::Error Sys(std::string_view op, int code) { return core::Errorf("{}: {}", op, std::strerror(code)); }

// Uses _exit because it is allowed in a signal handler; WriteFaults reads 42 as a fault.
void OnChildFault(int) { _exit(42); }

}  // namespace

std::size_t PageSize() {
  static const std::size_t size = [] {
    long v = sysconf(_SC_PAGESIZE);
    return v > 0 ? static_cast<std::size_t>(v) : std::size_t{4096};
  }();
  return size;
}

core::Result<std::span<std::uint8_t>> AllocPages(std::size_t size) {
  const std::size_t page = PageSize();
  // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192. Zero stays zero and is
  // raised to one page below, as mmap refuses an empty length.
  size = (size + page - 1) / page * page;
  if (size == 0) size = page;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return core::Fail(Sys("mmap", errno));
  // Secrets live here: a core dump must not carry them.
  if (madvise(p, size, MADV_DONTDUMP) != 0) {
    // Kept because munmap may change errno.
    const int err = errno;
    munmap(p, size);
    return core::Fail(Sys("madvise", err));
  }
  // The span has the rounded size, not the requested one; pass it whole to FreePages, or part of
  // the mapping remains.
  return std::span<std::uint8_t>(static_cast<std::uint8_t*>(p), size);
}

core::Status FreePages(std::span<std::uint8_t> pages) {
  if (munmap(pages.data(), pages.size()) != 0) return core::Fail(Sys("munmap", errno));
  return core::Ok();
}

core::Status ProtectPages(std::span<std::uint8_t> pages, PageAccess access) {
  // Any access other than kReadWrite gives read-only pages. The start of the span must lie on a
  // page boundary.
  int prot = access == PageAccess::kReadWrite ? (PROT_READ | PROT_WRITE) : PROT_READ;
  if (mprotect(pages.data(), pages.size(), prot) != 0) return core::Fail(Sys("mprotect", errno));
  return core::Ok();
}

// The system calls themselves: the sanitizer runtimes replace the mlock wrappers with no-ops,
// and the tests check from the kernel's side that secrets stay locked.
core::Status LockPages(std::span<std::uint8_t> pages) {
  if (syscall(SYS_mlock, pages.data(), pages.size()) != 0) return core::Fail(Sys("mlock", errno));
  return core::Ok();
}

core::Status UnlockPages(std::span<std::uint8_t> pages) {
  if (syscall(SYS_munlock, pages.data(), pages.size()) != 0) return core::Fail(Sys("munlock", errno));
  return core::Ok();
}

void SecureZero(std::span<std::uint8_t> bytes) {
  // Unlike a plain memset, explicit_bzero is not optimised away when the memory is not read again.
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}

core::Status ExcludeProcessFromDumps() {
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return core::Fail(Sys("prctl", errno));
  return core::Ok();
}

// Any non-zero answer counts as dumpable, an error included.
bool ProcessIsDumpable() { return prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0; }

// Walks smaps, where a header line with an address range is followed by that mapping's details.
// The flags are padded with spaces so that "dd" matches as a whole word, even at the end of the
// line.
core::Result<bool> PageExcludedFromDumps(const void* addr) {
  std::ifstream smaps("/proc/self/smaps");
  if (!smaps) return core::Fail(Sys("open /proc/self/smaps", errno));
  const auto a = reinterpret_cast<std::uintptr_t>(addr);
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long lo = 0, hi = 0;
    char dash = 0;
    if (std::sscanf(line.c_str(), "%lx%c%lx ", &lo, &dash, &hi) == 3 && dash == '-') {
      // The upper address is exclusive, so an address on a border belongs to the next mapping.
      inside = a >= lo && a < hi;
      continue;
    }
    // "VmFlags: rd wr mr mw me dd ..."; "dd" marks a mapping left out of core dumps.
    if (inside && line.rfind("VmFlags:", 0) == 0) return (" " + line.substr(8) + " ").find(" dd ") != std::string::npos;
  }
  return core::Fail(core::Errorf("no mapping holds address {}", addr));
}

core::Result<PageAccess> QueryPageAccess(const void* addr) {
  std::ifstream maps("/proc/self/maps");
  if (!maps) return core::Fail(Sys("open /proc/self/maps", errno));
  const auto a = reinterpret_cast<std::uintptr_t>(addr);
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long lo = 0, hi = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) != 3) continue;
    // For "rw-p" the second character is w. Without it the answer is kReadOnly, even for a page
    // that cannot be read.
    if (a >= lo && a < hi) return perms[1] == 'w' ? PageAccess::kReadWrite : PageAccess::kReadOnly;
  }
  return core::Fail(core::Errorf("no mapping holds address {}", addr));
}

// The child tries the write and reports through its exit status; the parent polls every
// millisecond until the limit passes.
core::Result<bool> WriteFaults(void* addr, std::chrono::milliseconds limit) {
  pid_t pid = fork();
  if (pid < 0) return core::Fail(Sys("fork", errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here on: the parent may have other threads.
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnChildFault;
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGBUS, &sa, nullptr);
    // Volatile keeps the compiler from dropping the access. The byte is written back unchanged, so
    // even shared memory keeps its value, and a page that cannot be read faults too.
    auto* p = static_cast<volatile std::uint8_t*>(addr);
    *p = *p;
    _exit(0);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return core::Fail(Sys("waitpid", errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // Collects the killed child so that no zombie remains.
      waitpid(pid, &status, 0);
      return core::Fail(core::Error("write probe timed out"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return false;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 42) return true;
  // Covers a child ended by the fault signal itself rather than through the handler.
  if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGSEGV || WTERMSIG(status) == SIGBUS)) return true;
  return core::Fail(core::Errorf("write probe ended with status {}", status));
}

}  // namespace platform
