#include "platform/local_socket.hpp"

#include <windows.h>
// after windows.h
#include <sddl.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "platform/windows/handle.hpp"
#include "platform/windows/process_account.hpp"
#include "platform/windows/win_text.hpp"

namespace platform {

using win::OwnedHandle;

std::filesystem::path PipeDir() {
  const char* env = std::getenv("ORBIX_PIPE_DIR");
  return env != nullptr && *env != '\0' ? std::filesystem::path(env) : std::filesystem::path(R"(\\.\pipe)");
}

std::filesystem::path PipePath(std::string_view name) { return PipeDir() / std::filesystem::path(name); }

namespace {

constexpr std::wstring_view kPipePrefix = LR"(\\.\pipe\)";
// LocalSystem and the Administrators group, nothing inherited: the sign-in client runs as
// LocalSystem, and nobody else has business on the pipe.
constexpr wchar_t kPipeSecurity[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
constexpr DWORD kBufferSize = 512;
// How long DialLocal waits in all for a free instance when every one is busy, and in one
// wait: a new instance does not wake every waiter on every system, so it looks again.
constexpr DWORD kBusyWaitMs = 10000;
constexpr DWORD kBusySliceMs = 100;

core::Error PathError(std::string_view op, const std::filesystem::path& path, DWORD code) {
  return core::Errorf("{} {}: {}", op, path.string(), win::ErrorText(code));
}

// Failures after which trying again later is worth it.
bool OutOfResources(DWORD code) {
  switch (code) {
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NONPAGED_SYSTEM_RESOURCES:
    case ERROR_PAGED_SYSTEM_RESOURCES:
    case ERROR_NOT_ENOUGH_QUOTA:
    case ERROR_COMMITMENT_LIMIT:
    case ERROR_TOO_MANY_OPEN_FILES:
      return true;
    default:
      return false;
  }
}

// The end of the stream, however the peer went.
bool PeerGone(DWORD code) {
  return code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED || code == ERROR_NO_DATA;
}

core::Result<OwnedHandle> NewEvent(const std::filesystem::path& path) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (e == nullptr) {
    const DWORD code = GetLastError();
    return core::Fail(PathError("event", path, code));
  }
  return OwnedHandle(e);
}

// Waits for an overlapped call on h to finish, for stop or for timeoutMs; after stop or the
// time-out the call is cancelled and awaited, so ov may go. True when it finished by itself.
bool Await(HANDLE h, OVERLAPPED& ov, HANDLE stop, DWORD timeoutMs = INFINITE) {
  HANDLE events[2] = {ov.hEvent, stop};
  if (WaitForMultipleObjects(2, events, FALSE, timeoutMs) == WAIT_OBJECT_0) return true;
  CancelIoEx(h, &ov);
  DWORD ignored = 0;
  GetOverlappedResult(h, &ov, &ignored, TRUE);
  return false;
}

class PipeConnection final : public LocalConnection {
 public:
  PipeConnection(HANDLE pipe, OwnedHandle stop, OwnedHandle readEvent, OwnedHandle writeEvent,
                 std::filesystem::path path)
      : h_(pipe),
        stop_(std::move(stop)),
        readEvent_(std::move(readEvent)),
        writeEvent_(std::move(writeEvent)),
        path_(std::move(path)) {}
  ~PipeConnection() override { (void)Close(); }

  core::Result<std::size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return std::size_t{0};
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
    for (;;) {
      const Transfer t = transfer(readEvent_.get(), [&](HANDLE h, OVERLAPPED* ov) {
        return ReadFile(h, buf.data(), want, nullptr, ov);
      });
      if (t.timedOut) return core::Fail(TimedOut());
      if (t.stopped) return std::size_t{0};
      // A peer's empty write completes a read with nothing; only a broken pipe ends the stream.
      if (t.code == 0 && t.n > 0) return static_cast<std::size_t>(t.n);
      if (t.code == 0) continue;
      if (PeerGone(t.code) || t.code == ERROR_OPERATION_ABORTED) return std::size_t{0};
      return core::Fail(PathError("read", path_, t.code));
    }
  }

  core::Status Write(std::span<const std::string_view> parts) override {
    std::string joined;
    std::string_view data;
    if (parts.size() == 1) {
      data = parts[0];
    } else {
      for (std::string_view p : parts) joined += p;
      data = joined;
    }
    while (!data.empty()) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
      // A write bigger than the pipe's buffer finishes only once the peer has read it.
      const Transfer t = transfer(writeEvent_.get(), [&](HANDLE h, OVERLAPPED* ov) {
        return WriteFile(h, data.data(), chunk, nullptr, ov);
      });
      if (t.timedOut) return core::Fail(TimedOut());
      if (t.stopped) return core::Fail(PathError("write", path_, ERROR_BROKEN_PIPE));
      if (t.code != 0) return core::Fail(PathError("write", path_, t.code));
      data.remove_prefix(t.n);
    }
    return {};
  }

  // Closing our end is the only end of the stream a named pipe has; what we wrote stays
  // readable for the peer.
  core::Status CloseWrite() override {
    Shutdown();
    return {};
  }

  void Shutdown() override {
    std::lock_guard lock(m_);
    if (shut_) return;
    shut_ = true;
    SetEvent(stop_.get());
    // A call in progress wakes on the stop event and the last one out closes the handle.
    if (inflight_ == 0) closeHandleLocked();
  }

  core::Status Close() override {
    Shutdown();
    std::lock_guard lock(m_);
    core::Status st = std::move(closeStatus_);
    closeStatus_ = {};
    return st;
  }

  core::Status CheckPeerAccount(std::string_view account) override {
    HANDLE h = enter();
    if (h == nullptr) return core::Fail(PathError("peer of", path_, ERROR_PIPE_NOT_CONNECTED));
    DWORD flags = 0;
    ULONG pid = 0;
    const bool serverEnd = GetNamedPipeInfo(h, &flags, nullptr, nullptr, nullptr) && (flags & PIPE_SERVER_END) != 0;
    const BOOL known = serverEnd ? GetNamedPipeClientProcessId(h, &pid) : GetNamedPipeServerProcessId(h, &pid);
    const DWORD code = known ? 0 : GetLastError();
    leave();
    if (!known) return core::Fail(PathError("peer process of", path_, code));
    auto who = win::ProcessAccount(pid);
    if (!who) return core::Fail(core::Wrapf(who.error(), "{}: cannot tell whom process {} runs as ({})", path_.string(), pid, who.error()));
    if (!win::SameAccount(*who, account)) {
      return core::Fail(core::Errorf("{}: served by process {} running as {}, not as {}", path_.string(), pid, *who, account));
    }
    return {};
  }

  void SetDeadline(std::chrono::steady_clock::time_point deadline) override {
    std::lock_guard lock(m_);
    deadline_ = deadline;
  }

 private:
  struct Transfer {
    bool stopped = false;   // the connection was shut down before or during the call
    bool timedOut = false;  // the deadline passed before or during the call
    DWORD n = 0;            // bytes moved
    DWORD code = 0;         // the call's error, 0 when it succeeded
  };

  core::Error TimedOut() const { return core::Wrapf(kConnectionTimedOut, "{}: {}", path_.string(), kConnectionTimedOut); }

  // Milliseconds left before the deadline (INFINITE without one), 0 once it has passed.
  DWORD left() {
    std::lock_guard lock(m_);
    if (!deadline_) return INFINITE;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now()).count();
    return ms <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
  }

  // One overlapped read or write, started by start on the handle with event, woken by Shutdown.
  Transfer transfer(HANDLE event, const std::function<BOOL(HANDLE, OVERLAPPED*)>& start) {
    const DWORD wait = left();
    if (wait == 0) return {.timedOut = true};
    HANDLE h = enter();
    if (h == nullptr) return {.stopped = true};
    ResetEvent(event);
    OVERLAPPED ov{};
    ov.hEvent = event;
    Transfer t;
    BOOL ok = start(h, &ov);
    t.code = ok ? 0 : GetLastError();
    if (ok || t.code == ERROR_IO_PENDING) {
      t.stopped = !ok && !Await(h, ov, stop_.get(), wait);
      // Not woken by Shutdown: the time ran out.
      if (t.stopped && WaitForSingleObject(stop_.get(), 0) != WAIT_OBJECT_0) {
        t.stopped = false;
        t.timedOut = true;
      }
      if (!t.stopped && !t.timedOut) {
        ok = GetOverlappedResult(h, &ov, &t.n, FALSE);
        t.code = ok ? 0 : GetLastError();
      }
    }
    leave();
    return t;
  }

  // The handle for one call, or null once the connection is shut down.
  HANDLE enter() {
    std::lock_guard lock(m_);
    if (shut_) return nullptr;
    ++inflight_;
    return h_;
  }
  void leave() {
    std::lock_guard lock(m_);
    if (--inflight_ == 0 && shut_) closeHandleLocked();
  }
  void closeHandleLocked() {
    if (h_ == INVALID_HANDLE_VALUE) return;
    if (!CloseHandle(h_)) closeStatus_ = core::Fail(PathError("close", path_, GetLastError()));
    h_ = INVALID_HANDLE_VALUE;
  }

  std::mutex m_;
  HANDLE h_;
  int inflight_ = 0;
  bool shut_ = false;
  core::Status closeStatus_;
  OwnedHandle stop_;  // set by Shutdown: wakes a waiting Read or Write
  OwnedHandle readEvent_;
  OwnedHandle writeEvent_;
  std::filesystem::path path_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

core::Result<std::unique_ptr<LocalConnection>> MakeConnection(HANDLE pipe, const std::filesystem::path& path) {
  OwnedHandle owned(pipe);
  auto stop = NewEvent(path);
  if (!stop) return core::Fail(stop.error());
  auto readEvent = NewEvent(path);
  if (!readEvent) return core::Fail(readEvent.error());
  auto writeEvent = NewEvent(path);
  if (!writeEvent) return core::Fail(writeEvent.error());
  return std::unique_ptr<LocalConnection>(std::make_unique<PipeConnection>(
      owned.release(), std::move(*stop), std::move(*readEvent), std::move(*writeEvent), path));
}

struct LocalFreer {
  void operator()(void* p) const {
    if (p != nullptr) LocalFree(p);
  }
};
using OwnedDescriptor = std::unique_ptr<void, LocalFreer>;

core::Result<OwnedDescriptor> PipeDescriptor(const std::filesystem::path& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSecurity, SDDL_REVISION_1, &sd, nullptr)) {
    const DWORD code = GetLastError();
    return core::Fail(PathError("security descriptor for", path, code));
  }
  return OwnedDescriptor(sd);
}

// The machine-wide mutex that stands for the pipe name: Global\orbix-pipe-<name>, the name
// in capitals (pipe names ignore case) with its backslashes, which object names reserve,
// turned into slashes.
std::wstring MutexName(std::wstring_view pipeName) {
  std::wstring upper(pipeName);
  if (!upper.empty()) {
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, pipeName.data(), static_cast<int>(pipeName.size()),
                  upper.data(), static_cast<int>(upper.size()), nullptr, nullptr, 0);
  }
  for (wchar_t& c : upper) {
    if (c == L'\\') c = L'/';
  }
  return L"Global\\orbix-pipe-" + upper;
}

class PipeListener final : public LocalListener {
 public:
  PipeListener(std::filesystem::path path, std::wstring name, OwnedDescriptor sd, OwnedHandle nameLock, HANDLE first,
               OwnedHandle stop, OwnedHandle connectEvent)
      : path_(std::move(path)),
        name_(std::move(name)),
        sd_(std::move(sd)),
        nameLock_(std::move(nameLock)),
        pending_(first),
        stop_(std::move(stop)),
        connectEvent_(std::move(connectEvent)) {}
  ~PipeListener() override { (void)Close(); }

  // A new instance of the pipe; the first one refuses a name that already has instances.
  static HANDLE CreateInstance(const std::wstring& name, PSECURITY_DESCRIPTOR sd, bool first) {
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    const DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    const DWORD mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    return CreateNamedPipeW(name.c_str(), open, mode, PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, &sa);
  }

  core::Result<std::unique_ptr<LocalConnection>> Accept() override {
    // One waiting Accept at a time: they share the instance and its event.
    std::lock_guard turn(acceptTurn_);
    HANDLE h;
    {
      std::lock_guard lock(m_);
      if (closed_) return core::Fail(kListenerClosed);
      accepting_ = true;
      h = pending_;
      pending_ = INVALID_HANDLE_VALUE;
    }
    auto result = acceptOn(h);
    std::lock_guard lock(m_);
    accepting_ = false;
    done_.notify_all();
    if (closed_ && result) return core::Fail(kListenerClosed);
    return result;
  }

  // Waits for an Accept in progress to leave, so the name is free when this returns.
  core::Status Close() override {
    std::unique_lock lock(m_);
    if (closed_) return {};
    closed_ = true;
    SetEvent(stop_.get());
    done_.wait(lock, [&] { return !accepting_; });
    core::Status st;
    if (pending_ != INVALID_HANDLE_VALUE && !CloseHandle(pending_))
      st = core::Fail(PathError("close", path_, GetLastError()));
    pending_ = INVALID_HANDLE_VALUE;
    nameLock_.reset();
    return st;
  }

  const std::filesystem::path& Path() const override { return path_; }

 private:
  core::Result<std::unique_ptr<LocalConnection>> acceptOn(HANDLE h) {
    if (h == INVALID_HANDLE_VALUE) {
      // The instance after the last accepted client could not be made then; try again now.
      h = CreateInstance(name_, sd_.get(), false);
      if (h == INVALID_HANDLE_VALUE) return core::Fail(acceptError(GetLastError()));
    }
    OwnedHandle instance(h);
    ResetEvent(connectEvent_.get());
    OVERLAPPED ov{};
    ov.hEvent = connectEvent_.get();
    BOOL ok = ConnectNamedPipe(h, &ov);
    DWORD code = ok ? 0 : GetLastError();
    if (!ok && code == ERROR_IO_PENDING) {
      if (!Await(h, ov, stop_.get())) return core::Fail(kListenerClosed);
      DWORD ignored = 0;
      ok = GetOverlappedResult(h, &ov, &ignored, FALSE);
      code = ok ? 0 : GetLastError();
    }
    // Connected before we asked, or connected and already gone with its bytes still to read:
    // both are clients.
    // Any other failure ends this instance only (closed on the way out). It is passing: the
    // next Accept makes a new instance of the listener it has, where making the listener again
    // would be refused while clients of this one are still connected.
    if (!ok && code != ERROR_PIPE_CONNECTED && code != ERROR_NO_DATA) return core::Fail(acceptError(code, true));
    // The next instance right away, so that clients find the name served; a failure here is
    // the next Accept's to report.
    HANDLE next = CreateInstance(name_, sd_.get(), false);
    {
      std::lock_guard lock(m_);
      if (closed_) {
        if (next != INVALID_HANDLE_VALUE) CloseHandle(next);
      } else {
        pending_ = next;
      }
    }
    return MakeConnection(instance.release(), path_);
  }

  core::Error acceptError(DWORD code, bool instanceOnly = false) const {
    core::Error err = PathError("accept", path_, code);
    if (instanceOnly || OutOfResources(code)) return core::Wrapf(kAcceptOutOfResources, "{}", err);
    return err;
  }

  std::filesystem::path path_;
  std::wstring name_;
  OwnedDescriptor sd_;
  OwnedHandle nameLock_;  // the machine-wide mutex, held while listening
  std::mutex acceptTurn_;
  std::mutex m_;
  std::condition_variable done_;
  HANDLE pending_;  // the instance the next Accept waits on
  bool closed_ = false;
  bool accepting_ = false;
  OwnedHandle stop_;  // set by Close: wakes a waiting Accept
  OwnedHandle connectEvent_;
};

// Which process serves the pipe now, as " (process N, NAME)", or "" when none can be reached.
// The probe is anonymous and sends nothing: whoever serves the name learns nothing of us.
std::string PipeHolder(const std::wstring& name) {
  HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return "";
  ULONG pid = 0;
  const BOOL known = GetNamedPipeServerProcessId(h, &pid);
  CloseHandle(h);
  if (!known) return "";
  std::string image = "name not readable";
  if (HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid); p != nullptr) {
    wchar_t buf[MAX_PATH] = {};
    DWORD n = MAX_PATH;
    if (QueryFullProcessImageNameW(p, 0, buf, &n)) image = std::filesystem::path(std::wstring(buf, n)).filename().string();
    CloseHandle(p);
  }
  return " (process " + std::to_string(pid) + ", " + image + ")";
}

core::Status CheckPipeName(const std::filesystem::path& path, std::string_view op) {
  const std::wstring& name = path.native();
  const bool inPipes = name.size() > kPipePrefix.size() &&
                       CompareStringOrdinal(name.data(), static_cast<int>(kPipePrefix.size()), kPipePrefix.data(),
                                            static_cast<int>(kPipePrefix.size()), TRUE) == CSTR_EQUAL;
  if (!inPipes) return core::Fail(core::Errorf("{} {}: not a pipe name (\\\\.\\pipe\\NAME)", op, path.string()));
  return {};
}

}  // namespace

core::Result<std::unique_ptr<LocalListener>> ListenLocal(const std::filesystem::path& path) {
  if (auto st = CheckPipeName(path, "listen"); !st) return core::Fail(st.error());
  const std::wstring name = path.native();
  auto sd = PipeDescriptor(path);
  if (!sd) return core::Fail(sd.error());
  const auto inUse = [&] {
    return core::Errorf("listen {}: another server already serves this pipe{}", path.string(), PipeHolder(name));
  };

  const std::wstring mutexName = MutexName(std::wstring_view(name).substr(kPipePrefix.size()));
  if (mutexName.size() >= MAX_PATH)
    return core::Fail(core::Errorf("listen {}: the pipe name is too long", path.string()));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
  HANDLE m = CreateMutexW(&sa, FALSE, mutexName.c_str());
  const DWORD mutexCode = GetLastError();
  OwnedHandle nameLock(m);
  if (m == nullptr) {
    // Made by another account that keeps us out: somebody holds the name all the same.
    if (mutexCode == ERROR_ACCESS_DENIED) return core::Fail(inUse());
    return core::Fail(PathError("listen", path, mutexCode));
  }
  if (mutexCode == ERROR_ALREADY_EXISTS) {
    nameLock.reset();
    return core::Fail(inUse());
  }

  HANDLE first = PipeListener::CreateInstance(name, sd->get(), true);
  if (first == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY) {
      nameLock.reset();
      return core::Fail(inUse());
    }
    return core::Fail(PathError("listen", path, code));
  }
  OwnedHandle firstOwned(first);
  auto stop = NewEvent(path);
  if (!stop) return core::Fail(stop.error());
  auto connectEvent = NewEvent(path);
  if (!connectEvent) return core::Fail(connectEvent.error());
  return std::unique_ptr<LocalListener>(std::make_unique<PipeListener>(path, name, std::move(*sd), std::move(nameLock),
                                                                       firstOwned.release(), std::move(*stop),
                                                                       std::move(*connectEvent)));
}

core::Result<std::unique_ptr<LocalConnection>> DialLocal(const std::filesystem::path& path) {
  if (auto st = CheckPipeName(path, "dial"); !st) return core::Fail(st.error());
  const std::wstring& name = path.native();
  const ULONGLONG deadline = GetTickCount64() + kBusyWaitMs;
  for (;;) {
    // Identification only: a server that took the name must not act as this caller.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      DWORD mode = PIPE_READMODE_BYTE;
      if (!SetNamedPipeHandleState(h, &mode, nullptr, nullptr)) {
        const DWORD code = GetLastError();
        CloseHandle(h);
        return core::Fail(PathError("dial", path, code));
      }
      return MakeConnection(h, path);
    }
    const DWORD code = GetLastError();
    const ULONGLONG now = GetTickCount64();
    if (code != ERROR_PIPE_BUSY || now >= deadline) return core::Fail(PathError("dial", path, code));
    // Every instance is taken: wait for one to come free. A failed wait (the name gone, the
    // time up) is told by the next try.
    WaitNamedPipeW(name.c_str(), static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, kBusySliceMs)));
  }
}

}  // namespace platform
