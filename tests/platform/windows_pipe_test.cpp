// The named-pipe listener against the real Win32 calls, run under Wine: who may open the pipe,
// one server per name across processes, clients waiting for a free instance.
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fakes/child_process.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/wait.hpp"
#include "platform/local_socket.hpp"
#include "platform/windows/acl.hpp"
#include "windows_child.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using platform_test::Self;

// A pipe name no other test or run uses.
fs::path UniquePipe(const std::string& leaf) {
  std::random_device rd;
  return fs::path(R"(\\.\pipe)") / ("orbix-test-" + std::to_string(rd()) + std::to_string(rd())) / leaf;
}

// How a refusal names this test program as the pipe's server.
std::string ThisProcess() { return " (process " + std::to_string(GetCurrentProcessId()) + ", test_platform.exe)"; }

bool WaitForFile(const fs::path& p, std::chrono::milliseconds limit) {
  return fakes::WaitFor([&] { return fs::exists(p); }, limit);
}

// Writes text and reads the peer's answer up to and including its first line break.
std::string Exchange(platform::LocalConnection& c, const std::string& text) {
  const std::string_view parts[1] = {text};
  if (!c.Write(parts)) return "<write failed>";
  std::string got;
  char buf[64];
  while (got.find('\n') == std::string::npos) {
    auto n = c.Read(buf);
    if (!n || *n == 0) return got + "<end>";
    got.append(buf, *n);
  }
  return got;
}

// Written once complete, so a reader that sees the file sees all of it.
void WriteResult(const fs::path& file, const std::string& text) {
  fakes::WriteText(fs::path(file).concat(".part"), text);
  fs::rename(fs::path(file).concat(".part"), file);
}

TEST(WindowsPipe, ASecondProcessCannotListenWhileTheNameIsServedAndCanOnceItIsFree) {
  fakes::TempDir dir;
  const fs::path pipe = UniquePipe("svc");
  auto first = platform::ListenLocal(pipe);
  ASSERT_TRUE(first) << first.error().Message();

  fakes::ChildProcess refused(Self(), {"--child", "pipe-listen", pipe.string(), (dir / "refused").string()});
  ASSERT_TRUE(refused.Started());
  EXPECT_EQ(refused.Wait(60s), 10) << "the other process took the served name";
  // The refusal names who serves the name, found by a probe that sends nothing.
  EXPECT_EQ(fakes::ReadText(dir / "refused"), "refused: listen " + pipe.string() +
                                                  ": another server already serves this pipe" + ThisProcess());
  auto probe = (*first)->Accept();
  ASSERT_TRUE(probe) << probe.error().Message();
  char none[8];
  EXPECT_EQ((*probe)->Read(none).value_or(99), 0u) << "the probe sent something";
  (void)(*probe)->Close();

  // The first server still has its name and serves.
  auto c = platform::DialLocal(pipe);
  ASSERT_TRUE(c) << c.error().Message();
  auto served = (*first)->Accept();
  ASSERT_TRUE(served) << served.error().Message();
  const std::string_view hello[1] = {"hello\n"};
  ASSERT_TRUE((*c)->Write(hello));
  EXPECT_EQ(Exchange(**served, "answer\n"), "hello\n");
  char buf[16];
  auto n = (*c)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "answer\n");
  (void)(*c)->Close();
  (void)(*served)->Close();

  // Once the first server is closed, another process takes the name and serves it.
  ASSERT_TRUE((*first)->Close());
  fakes::ChildProcess second(Self(), {"--child", "pipe-listen", pipe.string(), (dir / "second").string()});
  ASSERT_TRUE(second.Started());
  ASSERT_TRUE(WaitForFile(dir / "second", 60s));
  ASSERT_EQ(fakes::ReadText(dir / "second"), "listening");
  auto mine = platform::ListenLocal(pipe);
  ASSERT_FALSE(mine) << "this process took the name the other one serves";
  EXPECT_EQ(mine.error().Message(), "listen " + pipe.string() + ": another server already serves this pipe (process " +
                                        std::to_string(second.Pid()) + ", test_platform.exe)");
  auto toChild = platform::DialLocal(pipe);
  ASSERT_TRUE(toChild) << toChild.error().Message();
  EXPECT_EQ(Exchange(**toChild, "ping\n"), "served: ping\n");
  EXPECT_EQ(second.Wait(60s), 0);
}

// Wine lets a second first instance of a served name be made, even in the same process;
// Windows refuses it. The listener's named mutex is what refuses a second server under Wine.
TEST(WindowsPipe, TheFirstInstanceFlagRefusesAServedNameExceptUnderWine) {
  const fs::path pipe = UniquePipe("first");
  auto l = platform::ListenLocal(pipe);
  ASSERT_TRUE(l) << l.error().Message();
  HANDLE h = CreateNamedPipeW(pipe.wstring().c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                              PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr);
  const DWORD code = GetLastError();
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (platform::win::RunningUnderWine()) {
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "Wine refuses a second first instance now: " << code;
  } else {
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  auto second = platform::ListenLocal(pipe);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "listen " + pipe.string() + ": another server already serves this pipe" + ThisProcess());
}

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

TEST(WindowsPipe, OnlyLocalSystemAndAdministratorsMayOpenThePipe) {
  const fs::path pipe = UniquePipe("acl");
  auto l = platform::ListenLocal(pipe);
  ASSERT_TRUE(l) << l.error().Message();
  // Opening the pipe, for its security alone, is a client like any other.
  HANDLE h = CreateFileW(pipe.wstring().c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc =
      GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
  CloseHandle(h);
  ASSERT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
  std::unique_ptr<void, platform::win::LocalFreer> owned(sd);
  ASSERT_NE(dacl, nullptr) << "no access list: everybody may open the pipe";

  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "the list takes entries from elsewhere";

  std::vector<std::string> holders;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &raw));
    auto* header = static_cast<ACE_HEADER*>(raw);
    ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE) << "entry " << i;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    PSID sid = &ace->SidStart;
    // Wine reads back the generic right as written; Windows may map it to the pipe's own rights.
    const bool full = (ace->Mask & GENERIC_ALL) != 0 || (ace->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS;
    EXPECT_TRUE(full) << "entry " << i << " grants only " << std::hex << ace->Mask;
    if (IsWellKnown(sid, WinLocalSystemSid)) {
      holders.push_back("SY");
    } else if (IsWellKnown(sid, WinBuiltinAdministratorsSid)) {
      holders.push_back("BA");
    } else {
      holders.push_back("other");
    }
  }
  std::sort(holders.begin(), holders.end());
  EXPECT_EQ(holders, (std::vector<std::string>{"BA", "SY"}));
}

// A client that finds every instance taken waits until the server offers the next one.
TEST(WindowsPipe, ADialWaitsForAFreeInstance) {
  const fs::path pipe = UniquePipe("busy");
  auto l = platform::ListenLocal(pipe);
  ASSERT_TRUE(l) << l.error().Message();
  // The first client takes the one instance there is until the server accepts it.
  auto first = platform::DialLocal(pipe);
  ASSERT_TRUE(first) << first.error().Message();

  std::optional<core::Result<std::unique_ptr<platform::LocalConnection>>> second;
  std::atomic<bool> probed{false};
  DWORD probeError = 0;
  std::jthread dialer([&] {
    HANDLE probe =
        CreateFileW(pipe.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    probeError = probe == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (probe != INVALID_HANDLE_VALUE) CloseHandle(probe);
    probed = true;
    second.emplace(platform::DialLocal(pipe));
  });
  // The server accepts only once the other client has found the pipe busy.
  ASSERT_TRUE(fakes::WaitFor([&] { return probed.load(); }, 60s));
  EXPECT_EQ(probeError, static_cast<DWORD>(ERROR_PIPE_BUSY));
  auto a = (*l)->Accept();
  ASSERT_TRUE(a) << a.error().Message();
  dialer.join();
  ASSERT_TRUE(*second) << (*second).error().Message();
  auto b = (*l)->Accept();
  ASSERT_TRUE(b) << b.error().Message();
  const std::string_view parts[1] = {"two\n"};
  ASSERT_TRUE((**second)->Write(parts));
  char buf[8];
  auto n = (*b)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "two\n");
}

TEST(WindowsPipe, OnlyNamesInThePipeNameSpaceAreServed) {
  fakes::TempDir dir;
  for (const fs::path& p : {dir / "pipe", fs::path("velkorn-service"), fs::path(R"(\\.\pipe\)")}) {
    auto l = platform::ListenLocal(p);
    ASSERT_FALSE(l) << p;
    EXPECT_EQ(l.error().Message(), "listen " + p.string() + R"(: not a pipe name (\\.\pipe\NAME))");
    auto c = platform::DialLocal(p);
    ASSERT_FALSE(c) << p;
  }
}

}  // namespace

namespace platform_test {

int RunPipeChildRole(const std::vector<std::string>& args) {
  const std::string& role = args[0];
  // Listens on the pipe args[1]; writes "listening" or "refused: <why>" to args[2]. Once
  // listening, answers one client's line with "served: <line>".
  if (role == "pipe-listen" && args.size() == 3) {
    auto l = platform::ListenLocal(args[1]);
    if (!l) {
      WriteResult(args[2], "refused: " + l.error().Message());
      return 10;
    }
    WriteResult(args[2], "listening");
    // A client that ends without a line (another server's probe of who serves) is passed over.
    std::unique_ptr<platform::LocalConnection> c;
    std::string line;
    while (line.find('\n') == std::string::npos) {
      if (!c) {
        auto next = (*l)->Accept();
        if (!next) return 11;
        c = std::move(*next);
        line.clear();
      }
      char buf[64];
      auto n = c->Read(buf);
      if (!n) return 12;
      if (*n == 0) {
        c.reset();
        continue;
      }
      line.append(buf, *n);
    }
    const std::string answer = "served: " + line;
    const std::string_view parts[1] = {answer};
    if (!c->Write(parts)) return 13;
    // The client reads the answer after we are gone.
    return c->Close() ? 0 : 14;
  }
  // Holds the pipe args[1] as any local process could (its name's lock and its instances), and
  // writes "holding" to args[2]; lets every client in and out until it is ended.
  if (role == "pipe-squat" && args.size() == 3) {
    auto l = platform::ListenLocal(args[1]);
    if (!l) {
      WriteResult(args[2], "refused: " + l.error().Message());
      return 10;
    }
    WriteResult(args[2], "holding");
    for (;;) {
      auto c = (*l)->Accept();
      if (!c) return 11;
      (void)(*c)->Close();
    }
  }
  return 2;
}

}  // namespace platform_test
