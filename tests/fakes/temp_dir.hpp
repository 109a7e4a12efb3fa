#pragma once
// A temporary folder removed at the end of the test, and a scoped environment variable.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

namespace fakes {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("orbix-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& sub) const { return path_ / sub; }

 private:
  std::filesystem::path path_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(name, value.c_str());
  }
  ~ScopedEnv() { Set(name_, old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void Set(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value != nullptr ? value : "");  // "" removes it
#else
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
#endif
  }
  const char* name_;
  std::optional<std::string> old_;
};

inline void WriteText(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Whether the file's mode bits open it to its owner alone, for reading and writing. Windows
// files have no mode bits (the folder's access list decides who reaches them): there the
// check is only that the file exists and is writable.
inline bool OwnerOnlyMode(const std::filesystem::path& p) {
  const auto perms = std::filesystem::status(p).permissions();
  if (perms == std::filesystem::perms::unknown) return false;
#ifdef _WIN32
  return (perms & std::filesystem::perms::owner_write) != std::filesystem::perms::none;
#else
  return (perms & std::filesystem::perms::all) == (std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
}

inline std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The variable that moves the common application-data folder (on Windows the system's own
// PROGRAMDATA is left alone: the agent asks for the known folder instead).
#ifdef _WIN32
inline constexpr const char* kProgramDataEnv = "ORBIX_PROGRAMDATA";
#else
inline constexpr const char* kProgramDataEnv = "PROGRAMDATA";
#endif

// A data folder D under a temporary common application-data folder, with "log" and "data" as
// an installation leaves them.
class DataFolder {
 public:
  DataFolder() : env_(kProgramDataEnv, tmp_.path().string()) {
    d_ = tmp_.path() / "Brennock" / "OrbixIdentityAgent";
    std::filesystem::create_directories(d_ / "log");
    std::filesystem::create_directories(d_ / "data");
  }
  const std::filesystem::path& path() const { return d_; }
  std::filesystem::path operator/(const std::string& sub) const { return d_ / sub; }
  void Write(const std::string& name, const std::string& text) const { WriteText(d_ / name, text); }
  std::string Read(const std::string& name) const { return ReadText(d_ / name); }

 private:
  TempDir tmp_;
  ScopedEnv env_;
  std::filesystem::path d_;
};

}  // namespace fakes
