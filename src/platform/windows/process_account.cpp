#include "platform/windows/process_account.hpp"

// after windows.h
#include <sddl.h>

#include <memory>
#include <vector>

#include "platform/local_socket.hpp"
#include "platform/windows/handle.hpp"
#include "platform/windows/win_text.hpp"

namespace platform {

namespace win {

namespace {

struct LocalFreer {
  void operator()(void* p) const {
    if (p != nullptr) LocalFree(p);
  }
};

core::Error Failed(std::string_view what, DWORD code) { return core::Errorf("{}: {}", what, ErrorText(code)); }

}  // namespace

core::Result<std::string> TokenAccount(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return core::Fail(Failed("token user", GetLastError()));
  std::vector<unsigned char> buf(size);
  if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    return core::Fail(Failed("token user", GetLastError()));
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
    return core::Fail(Failed("token user", GetLastError()));
  }
  std::unique_ptr<void, LocalFreer> owned(text);
  return Narrow(text);
}

core::Result<std::string> ProcessAccount(DWORD pid) {
  OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return core::Fail(Failed(fmt::format("open process {}", pid), GetLastError()));
  HANDLE token = nullptr;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, &token)) {
    return core::Fail(Failed(fmt::format("token of process {}", pid), GetLastError()));
  }
  OwnedHandle ownedToken(token);
  return TokenAccount(token);
}

bool SameAccount(std::string_view sid, std::string_view account) {
  PSID a = nullptr, b = nullptr;
  const bool ok = ConvertStringSidToSidW(Wide(sid).c_str(), &a) && ConvertStringSidToSidW(Wide(account).c_str(), &b);
  std::unique_ptr<void, LocalFreer> ownedA(a), ownedB(b);
  return ok && EqualSid(a, b);
}

}  // namespace win

std::string AgentAccount() { return "S-1-5-18"; }

core::Result<std::string> CurrentAccount() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return core::Fail(core::Errorf("token of this process: {}", win::ErrorText(GetLastError())));
  }
  win::OwnedHandle owned(token);
  return win::TokenAccount(token);
}

}  // namespace platform
