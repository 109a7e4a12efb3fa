/*
 * Starts a command line with its handles redirected, waits for it, and hands back the exit code
 * with the collected output. A failure to create the output file, to start the program or to see
 * it end within the limit comes back as an error instead. The output lives in a temporary folder
 * that goes when the function returns, so it is read into the result first.
 */
#pragma once
// A program run to its end by a Windows test: extra environment settings (NAME=value, set in
// the test process for the run and inherited), standard input on NUL, output and errors to one
// file, killed after a hard limit.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "fakes/temp_dir.hpp"

namespace fakes {

struct ProgramRun {
  int exitCode = -1;
  std::string output;
};

inline core::Result<ProgramRun> RunCommandLine(std::wstring line, const std::vector<std::string>& env,
                                               std::chrono::milliseconds limit) {
  std::vector<std::unique_ptr<ScopedEnv>> scoped;
  std::vector<std::string> names;
  names.reserve(env.size());
  for (const auto& kv : env) {
    // The first '=' splits, so "A=b=c" sets A to "b=c".
    const auto eq = kv.find('=');
    names.push_back(kv.substr(0, eq));
    scoped.push_back(std::make_unique<ScopedEnv>(names.back().c_str(), kv.substr(eq + 1)));
  }
  TempDir dir;
  const std::filesystem::path outFile = dir / "output";
  // The TRUE makes the handles inheritable; CreateProcessW must also be told to inherit them.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileW(outFile.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return core::Fail(core::Errorf("output file: error {}", GetLastError()));
  HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = out;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, hence the by-value, mutable string.
  const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  // Taken at once, before CloseHandle can change the last error.
  const DWORD startError = GetLastError();
  CloseHandle(out);
  if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
  if (!started) return core::Fail(core::Errorf("start: error {}", startError));
  CloseHandle(pi.hThread);
  DWORD code = 0;
  const bool ended = WaitForSingleObject(pi.hProcess, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0 &&
                     GetExitCodeProcess(pi.hProcess, &code);
  if (!ended) {
    TerminateProcess(pi.hProcess, 99);
    // TerminateProcess only requests the end; waiting lets the output file be released before its
    // folder is removed.
    WaitForSingleObject(pi.hProcess, INFINITE);
  }
  CloseHandle(pi.hProcess);
  if (!ended) return core::Fail(core::Errorf("the program did not end within {} ms", limit.count()));
  // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
  return ProgramRun{static_cast<int>(code), ReadText(outFile)};
}

}  // namespace fakes
