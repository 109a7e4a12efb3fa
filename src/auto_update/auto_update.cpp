/*
 * Decides whether an offered build differs from the running one, obtains its package and launches
 * the installer. Update compares the build numbers, getFile returns a path only when the file's
 * digest equals the offered checksum, and that path alone is handed to RunInstaller. A failure at
 * one step ends the attempt and is returned to the caller, with no retry here. The folder on disk
 * is the state shared between calls: a package left by an earlier attempt is found by digest, not
 * by name.
 */
#include "auto_update/auto_update.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/json.hpp"
#include "logger/logger.hpp"
#include "platform/process.hpp"
#include "utils/config.hpp"
#include "utils/data_folder.hpp"

namespace auto_update {
namespace {

logger::CLogger& log = logger::New("lib_auto_update");

constexpr char kHex[] = "0123456789abcdef";

std::string HexOf(const unsigned char* bytes, size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High half first, so the byte 0x0a gives "0a" and each byte takes exactly two characters.
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

// "installer-" and the first 8 hexadecimal characters of a random (version 4) UUID, which
// are 32 random bits.
core::Result<std::string> NewPackageName() {
  unsigned char bytes[4];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return core::Fail("random source failed");
  return fmt::format("{}{}{}", kPackagePrefix, HexOf(bytes, sizeof bytes), kPackageExtension);
}

core::Result<std::vector<std::string>> InstallerCommand() {
  auto text = utils::GetConfig(kInstallerCommandKey);
  // Only a setting that cannot be read falls back to the default; one that is present but
  // malformed is reported as an error.
  if (!text) return DefaultInstallerCommand();
  auto command = core::json::Decode<std::vector<std::string>>(*text);
  if (!command) return core::Fail(core::Wrapf(command.error(), "invalid {} setting: {}", kInstallerCommandKey, command.error()));
  // Rejects both [] and [""]. The empty check must come first, since front() on an empty vector is
  // undefined.
  if (command->empty() || command->front().empty())
    return core::Fail(core::Errorf("invalid {} setting: no program", kInstallerCommandKey));
  return command;
}

}  // namespace

std::vector<std::string> DefaultInstallerCommand() { return platform::SystemInstallerCommand(); }

long long ParseBuildNumber(std::string_view text) {
  // from_chars accepts a leading '-' but not a '+', so the plus is removed by hand. A second sign
  // is refused, otherwise "+-5" would be read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return 0;
  }
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // The whole text must be consumed: "12a" stops early and gives 0, as does a number too large for
  // long long.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

long long BuildNumberOf(std::string_view agentVersion) {
  auto dash = agentVersion.find('-');
  if (dash == std::string_view::npos) return 0;
  // For "1.0.0-00203-x" this leaves "00203-x", and the cut below leaves "00203", giving 203. In
  // "1.0.0--5" the second dash comes at once, so the build is empty and gives 0.
  std::string_view build = agentVersion.substr(dash + 1);
  // Only the text between the first and a possible second "-" is the build.
  if (auto next = build.find('-'); next != std::string_view::npos) build = build.substr(0, next);
  return ParseBuildNumber(build);
}

core::Status Update(const protocol::DeviceUpgrade& offer, std::string_view agentVersion, const DownloadLimits& limits) {
  long long current = BuildNumberOf(agentVersion);
  long long offered = ParseBuildNumber(offer.BuildNumber);
  // Compared as numbers, so leading zeros do not matter: an agent "1.0.0-00203" and an offer of
  // "203" are the same build.
  if (current == offered) {
    LOG_INFO(log, "deviceUpgrade version is the same as current version {}", offer.BuildNumber);
    return {};
  }
  LOG_INFO(log, "deviceUpgrade from '{}' to '{}'", current, offered);

  auto package = getFile(offer, limits);
  if (!package) {
    LOG_ERROR(log, "getFile failed, {}", package.error());
    return core::Fail(package.error());
  }
  LOG_INFO(log, "RunInstaller '{}'", package->string());
  if (auto st = RunInstaller(*package); !st) {
    LOG_ERROR(log, "RunInstaller failed for '{}'", package->string());
    return st;
  }
  return {};
}

core::Result<std::filesystem::path> getFile(const protocol::DeviceUpgrade& offer, const DownloadLimits& limits) {
  auto folder = utils::GetDataFolder(kInstallersFolder);
  if (!folder) return core::Fail(folder.error());
  std::error_code ec;
  // True only when the folder was newly made, so an existing folder keeps its permissions.
  if (std::filesystem::create_directory(*folder, ec)) {
    std::filesystem::permissions(*folder, std::filesystem::perms(0700), ec);
  }

  // Overwrites ec, so a folder that could not be created is reported here as one that cannot be
  // opened.
  std::filesystem::directory_iterator it(*folder, ec);
  if (ec) return core::Fail(core::Errorf("open {}: {}", folder->string(), ec.message()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // Kept apart from ec, which carries the state of the directory walk to the check after the
    // loop.
    std::error_code typeEc;
    if (it->is_directory(typeEc)) continue;
    auto md5 = getMd5(it->path());
    // A file that cannot be read is passed over rather than ending the search. The comparison is
    // exact text against lower-case digits.
    if (md5 && *md5 == offer.Checksum) {
      LOG_INFO(log, "md5 of '{}' match, use it", it->path().string());
      return it->path();
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop ends as if finished
  // and only ec tells the difference.
  if (ec) return core::Fail(core::Errorf("readdir {}: {}", folder->string(), ec.message()));

  auto name = NewPackageName();
  if (!name) return core::Fail(name.error());
  std::filesystem::path path = *folder / *name;
  LOG_INFO(log, "No md5-matched file exists, download from '{}' to '{}'", offer.Url, path.string());
  if (auto st = downloadFile(path, offer.Url, limits); !st) return core::Fail(st.error());
  // Hashes what was written to disk. The download accepts any HTTP status, so an error page saved
  // as the package is caught by this comparison.
  auto md5 = getMd5(path);
  if (!md5) return core::Fail(md5.error());
  if (*md5 != offer.Checksum) {
    return core::Fail(core::Errorf("file checksum not match for '{}': '{}' != '{}'", path.string(), *md5, offer.Checksum));
  }
  return path;
}

core::Result<std::string> getMd5(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return core::Fail(core::Errorf("open {}: {}", path.string(), std::strerror(errno)));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return core::Fail("md5: digest unavailable");
  std::vector<char> buf(64 * 1024);
  for (;;) {
    file.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<size_t>(file.gcount());
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) return core::Fail("md5: digest update failed");
    // A short read means end of file or an error, and bad() separates them. A file of exactly
    // 65536 bytes needs a second read, which returns 0 bytes and ends the loop.
    if (n < buf.size()) {
      if (file.bad()) return core::Fail(core::Errorf("read {}: {}", path.string(), std::strerror(errno)));
      break;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return core::Fail("md5: digest final failed");
  return HexOf(digest, len);
}

core::Status RunInstaller(const std::filesystem::path& path) {
  auto command = InstallerCommand();
  if (!command) return core::Fail(command.error());
  std::error_code ec;
  // An absolute path does not depend on the working directory of the started process; if it cannot
  // be formed, the path is passed as given.
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  command->push_back(ec ? path.string() : absolute.string());
  return platform::StartDetached(*command);
}

}  // namespace auto_update
