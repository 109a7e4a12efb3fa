#pragma once
// File-system protection of files at the operating-system boundary: the file system's
// encryption flag, access-control entries for named accounts, and account look-up.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace platform {

// Whether the file or folder carries the file system's encryption flag.
core::Result<bool> IsFileSystemEncrypted(const std::filesystem::path& path);

// A local account as access-control lists name it.
struct AccountId {
  bool isGroup = false;
  std::uint32_t id = 0;
};

// The accounts root: $ORBIX_ACCOUNTS_ROOT, default "/"; accounts are read from
// <root>/etc/passwd and <root>/etc/group.
std::filesystem::path AccountsRoot();
// Resolves a name to a user, else to a group. Error "account '<name>' not found" when neither.
core::Result<AccountId> LookupAccount(std::string_view name);

struct AclGrant {
  std::string accountName;
  bool read = false;
  bool write = false;
  // On a folder, also a default entry, so that what is created inside inherits it.
  bool inherit = false;
  // On a folder, search permission alone: the account reaches a file inside by its name.
  bool search = false;
};

// Adds the grants to the path's access list. With replace, every named entry (and every
// default entry of a folder) is dropped first, leaving owner, group and others as they are.
// An existing entry for the same account gains the granted permissions. On folders the
// grant includes search permission so the granted account can reach what is inside.
core::Status ApplyAclGrants(const std::filesystem::path& path, bool replace, std::span<const AclGrant> grants);

// Takes every group-owner and other permission off the path and, for a folder, off everything
// inside it; links are not followed. Files and folders keep their owner's bits, and entries
// granted to named accounts stay with the mask they need. New files are created with a umask
// of 077 (RestrictNewFileModes), so this only narrows what an earlier version left open.
core::Status NarrowToOwner(const std::filesystem::path& path);

// Sets the process's file-creation mask to 077: new files and folders are open to the owner only.
void RestrictNewFileModes();

// The named entries of the path's access list (or default list) in "user:<id>:rwx" /
// "group:<id>:r-x" form, one per line, for checks and diagnostics.
core::Result<std::string> DescribeAcl(const std::filesystem::path& path, bool defaultList);

}  // namespace platform
