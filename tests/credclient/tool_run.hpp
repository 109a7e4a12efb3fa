/*
 * Turns a program path, an argument list and a limit into a ToolRun or an error, by one of two
 * branches chosen at build time. On Windows the arguments are quoted into one command line, the
 * child writes both streams to one temporary file, and that file is read once the child has ended.
 * Elsewhere the call is passed on to the platform's own runner. A non-zero exit code is still a
 * successful run.
 */
#pragma once
// Runs the command-line client as a child process, no shell, with a hard time limit: its exit
// code and what it wrote to its output and error streams. A program that overruns the limit
// is killed and the run fails.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"

#ifdef _WIN32
#include <windows.h>

#include "fakes/temp_dir.hpp"
#else
#include "platform/linux/accounts_linux.hpp"
#endif

namespace credclient_test {

struct ToolRun {
  int exitCode = -1;
  std::string output;
};

#ifdef _WIN32
// Backslashes are special only before a quote, so they are counted and written once the next
// character is known: a\b keeps one, a\"b needs 2 * 1 + 1 = 3 before the quote, and a trailing run
// is doubled so it cannot escape the closing quote. An empty argument becomes "" and is not lost.
inline std::wstring QuoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

inline core::Result<ToolRun> RunTool(const std::filesystem::path& program, const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit) {
  fakes::TempDir dir;
  const std::filesystem::path outFile = dir / "output";
  // Both handles must be inheritable, or the child could not use them as its standard streams.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileW(outFile.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return core::Fail(core::Errorf("output file: error {}", GetLastError()));
  HANDLE in =
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  std::wstring line = QuoteArg(program.wstring());
  for (const auto& a : args) line += L" " + QuoteArg(std::filesystem::path(a).wstring());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = out;
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  // Saved at once, because the CloseHandle calls below may overwrite the thread's last error.
  const DWORD startError = GetLastError();
  CloseHandle(out);
  if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
  if (!started) return core::Fail(core::Errorf("start {}: error {}", program.string(), startError));
  CloseHandle(pi.hThread);
  DWORD code = 0;
  const bool ended = WaitForSingleObject(pi.hProcess, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0 &&
                     GetExitCodeProcess(pi.hProcess, &code);
  if (!ended) {
    TerminateProcess(pi.hProcess, 99);
    // TerminateProcess only starts the end; waiting lets the child release the output file before
    // its folder is removed.
    WaitForSingleObject(pi.hProcess, INFINITE);
  }
  CloseHandle(pi.hProcess);
  if (!ended) return core::Fail(core::Errorf("{} did not end within {}ms", program.string(), limit.count()));
  return ToolRun{static_cast<int>(code), fakes::ReadText(outFile)};
}
#else
inline core::Result<ToolRun> RunTool(const std::filesystem::path& program, const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit) {
  auto run = platform::RunTool(program, args, limit);
  if (!run) return core::Fail(run.error());
  return ToolRun{run->exitCode, run->output};
}
#endif

}  // namespace credclient_test
