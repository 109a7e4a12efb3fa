#pragma once
// File-system protection of files at the operating-system boundary: the file system's
// encryption flag and access-control entries for accounts named by their names.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace platform {

// Whether the file or folder carries the file system's encryption flag.
core::Result<bool> IsFileSystemEncrypted(const std::filesystem::path& path);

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

// Makes the data folder and the maker's folder above it, or checks them where they exist, so
// that no other local user can plant or change anything in them. Returns what it had to
// repair, one line each, for the log. With create false a missing folder is left missing.
//   Windows: a folder made here carries a protected descriptor from its creation (owner the
//   Administrators group; LocalSystem and Administrators full control, passed on inside). An
//   existing one must be owned by LocalSystem or Administrators and name nobody else; otherwise
//   its ownership is taken and its tree reset (explicit entries dropped, links and junctions
//   inside removed, never followed). A link or junction in the folder's own place is refused.
//   Linux: every folder above it (links resolved, and as named) belongs to root or this
//   process's user and is writable by nobody else, unless it is a sticky folder of root's
//   (/tmp); the two folders themselves belong to root or this user and are not links, and the
//   maker's folder is narrowed to 0755 (a new data folder is made 0700). Anything else fails.
core::Result<std::vector<std::string>> ProtectDataFolder(const std::filesystem::path& dataFolder, bool create);

// Lets the named local account open a file the file system encrypts, through the account's
// file-encryption certificate in the local machine's "TrustedPeople" store (its subject
// common name is the account name exactly, its extended key usage names the encrypting file
// system). Fails with kNoPerAccountKeyGrant where the system has no such grant (Linux).
inline const core::Error kNoPerAccountKeyGrant{"no per-account key grant on this system"};
core::Status AddEncryptedFileUser(const std::filesystem::path& path, std::string_view accountName);

// Sets the process's file-creation mask to 077: new files and folders are open to the owner only.
void RestrictNewFileModes();

// The named entries of the path's access list (or, for a folder, the entries it passes on to
// what is created inside), one per line, for checks and diagnostics. The form is the
// system's: "user:<id>:rwx" / "group:<id>:r-x" on Linux, "<DOMAIN\account>:rw" on Windows.
core::Result<std::string> DescribeAcl(const std::filesystem::path& path, bool defaultList);

}  // namespace platform
