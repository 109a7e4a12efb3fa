#pragma once
// File protection: whether a path is encrypted by the file system, access-control entries
// that grant a local account read and write access, and the per-account grant on an
// encrypted file.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace crypto {

// Whether the file or folder carries the file system's encryption flag.
core::Result<bool> IsEncrypted(const std::filesystem::path& path);

// One explicit-access entry: grant read and/or write to an account (user or group) named
// by its name; with inherit, folders also pass it on to what is created inside them.
struct ExplicitAccess {
  std::string trusteeName;
  bool read = false;
  bool write = false;
  bool inherit = false;
  // On a folder: search permission alone, to reach a granted file inside it by name.
  bool search = false;
};

// Grant read and write to the named account, inherited by sub-folders and files.
ExplicitAccess GrantName(std::string_view accountName);

// Applies entries to the path's access-control list: merged into the current list (replace
// false) or onto a list holding only the owner, group and others entries (replace true).
// inherit has no effect here: lists are inherited only when something is created.
// An account that does not exist is an error.
core::Status ApplyACL(const std::filesystem::path& path, bool replace, bool inherit,
                      std::span<const ExplicitAccess> entries);

// Lets the named local account open an encrypted file through its certificate. Where the
// system has no per-account key grant (Linux) it only reports success.
core::Status AddCert(const std::filesystem::path& path, std::string_view accountName);

}  // namespace crypto
