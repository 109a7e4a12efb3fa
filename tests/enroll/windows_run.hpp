/*
 * Runs one command line to its end and hands back its exit code and the text it wrote.
 * RunCommandLine sets the environment before creating the process, because the child gets its copy
 * of it at that moment; it then waits, ends the child on an overrun, and reads the output file
 * last. Quoted prepares a single path for the command line that the caller puts together.
 */
#pragma once
// A program started by a Windows test with extra environment settings (NAME=value, set in the
// test process for the run and inherited), output and errors to one file, killed after a hard
// limit.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fakes/temp_dir.hpp"

namespace enroll_test {

// The defaults are what a caller gets when the process could not be started.
struct CommandRun {
  int exitCode = -1;
  std::string output;
};

inline std::wstring Quoted(const std::string& text) { return L"\"" + std::filesystem::path(text).wstring() + L"\""; }

inline CommandRun RunCommandLine(std::wstring line, const std::filesystem::path& out, const std::vector<std::string>& env,
                                 std::chrono::milliseconds limit) {
  std::vector<std::unique_ptr<fakes::ScopedEnv>> scoped;
  std::vector<std::string> names;
  names.reserve(env.size());
  for (const auto& kv : env) {
    const auto eq = kv.find('=');
    names.push_back(kv.substr(0, eq));
    scoped.push_back(std::make_unique<fakes::ScopedEnv>(names.back().c_str(), kv.substr(eq + 1)));
  }
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE file = CreateFileW(out.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = file;
  // Both streams share one handle and so one file position; neither overwrites the other's text.
  si.hStdError = file;
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  CloseHandle(file);
  CloseHandle(nul);
  if (!started) {
    ADD_FAILURE() << "start failed: " << GetLastError();
    return {};
  }
  CloseHandle(pi.hThread);
  CommandRun r;
  DWORD code = 0;
  if (WaitForSingleObject(pi.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 99);
    // TerminateProcess returns before the process is gone; only after this wait are its exit code
    // and its output final.
    WaitForSingleObject(pi.hProcess, INFINITE);
    ADD_FAILURE() << "the program overran its time limit";
  }
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  r.exitCode = static_cast<int>(code);
  r.output = fakes::ReadText(out);
  return r;
}

}  // namespace enroll_test
