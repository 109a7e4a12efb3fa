#include "platform/process.hpp"

#include <windows.h>

#include <filesystem>

#include "platform/windows/command_line.hpp"
#include "platform/windows/win_text.hpp"

namespace platform {

// Quotes so that the usual Windows argument parsing gives the same string back. Backslashes are
// counted, not written, until the next character shows whether they stand before a quote. An empty
// argument becomes a pair of quotes, or it would vanish from the line.
std::wstring win::QuoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // One backslash before a quote comes out as three: two for itself and one to escape the
      // quote.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  // The closing quote comes next, so a trailing run is doubled or it would escape that quote.
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring win::CommandLine(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& a : argv) {
    if (!line.empty()) line += L' ';
    line += QuoteArg(win::Wide(a));
  }
  return line;
}

core::Status StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return core::Fail("start: empty command");
  std::wstring line = win::CommandLine(argv);
  // Standard streams on the null device; nothing else of the agent's is inherited.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (nul == INVALID_HANDLE_VALUE) return core::Fail(core::Errorf("start {}: {}", argv[0], win::ErrorText(GetLastError())));

  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::string attrBuf(attrSize, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  HANDLE inherit[1] = {nul};
  bool listed = InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul;
  si.StartupInfo.hStdOutput = nul;
  si.StartupInfo.hStdError = nul;
  si.lpAttributeList = listed ? attrs : nullptr;
  PROCESS_INFORMATION pi{};
  DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | CREATE_BREAKAWAY_FROM_JOB |
                (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
  // A full path is the program itself, never searched for.
  const std::wstring program = win::Wide(argv[0]);
  const wchar_t* application = std::filesystem::path(program).is_absolute() ? program.c_str() : nullptr;
  BOOL ok = CreateProcessW(application, line.data(), nullptr, nullptr, listed ? TRUE : FALSE, flags, nullptr, nullptr,
                           &si.StartupInfo, &pi);
  DWORD err = GetLastError();
  if (!ok && err == ERROR_ACCESS_DENIED) {
    // Outside a job that allows breakaway the flag is refused: start it without.
    flags &= ~DWORD{CREATE_BREAKAWAY_FROM_JOB};
    ok = CreateProcessW(application, line.data(), nullptr, nullptr, listed ? TRUE : FALSE, flags, nullptr, nullptr,
                        &si.StartupInfo, &pi);
    err = GetLastError();
  }
  if (listed) DeleteProcThreadAttributeList(attrs);
  CloseHandle(nul);
  if (!ok) return core::Fail(core::Errorf("start {}: {}", argv[0], win::ErrorText(err)));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

// msiexec reads its options in any order: "/qn /i PACKAGE" is "/i PACKAGE /qn". By its place in
// the system folder: a name alone would be looked for in the current and the program's folders
// and along PATH first, where somebody else may have put one.
std::vector<std::string> SystemInstallerCommand() {
  wchar_t dir[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  const std::filesystem::path system = n > 0 && n < MAX_PATH ? std::filesystem::path(std::wstring(dir, n))
                                                             : std::filesystem::path(L"C:\\Windows\\System32");
  return {(system / "msiexec.exe").string(), "/qn", "/i"};
}

}  // namespace platform
