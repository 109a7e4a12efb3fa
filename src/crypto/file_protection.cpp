/*
 * Adapts the platform layer's encryption check, access-list grants and per-account key grants to
 * this namespace's types. Errors pass through unchanged, except the one AddCert treats as success.
 */
#include "crypto/file_protection.hpp"

#include "crypto/log.hpp"
#include "platform/file_protection.hpp"

namespace crypto {

core::Result<bool> IsEncrypted(const std::filesystem::path& path) { return platform::IsFileSystemEncrypted(path); }

ExplicitAccess GrantName(std::string_view accountName) {
  return ExplicitAccess{std::string(accountName), true, true, true};
}

// The call-wide inherit argument is ignored, while each entry's own inherit flag is passed on.
core::Status ApplyACL(const std::filesystem::path& path, bool replace, bool /*inherit*/,
                      std::span<const ExplicitAccess> entries) {
  std::vector<platform::AclGrant> grants;
  grants.reserve(entries.size());
  for (const ExplicitAccess& e : entries) grants.push_back({e.trusteeName, e.read, e.write, e.inherit, e.search});
  return platform::ApplyAclGrants(path, replace, grants);
}

core::Status AddCert(const std::filesystem::path& path, std::string_view accountName) {
  auto st = platform::AddEncryptedFileUser(path, accountName);
  // Only this error means there is nothing to grant; any other failure still reaches the caller.
  if (!st && core::Is(st.error(), platform::kNoPerAccountKeyGrant)) {
    LOG_DEBUG(Log(), "no per-account key grant on this platform, '{}' needs none for {}", accountName, path.string());
    return core::Ok();
  }
  return st;
}

}  // namespace crypto
