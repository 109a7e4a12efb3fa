#pragma once
// The access lists the file protection writes, built apart from writing them so that they can
// be checked where the file system keeps none (Wine folds a file's list into its Unix mode).
#include <windows.h>

#include <memory>
#include <span>

#include "core/error.hpp"
#include "platform/file_protection.hpp"

namespace platform::win {

struct LocalFreer {
  void operator()(void* p) const {
    if (p != nullptr) LocalFree(p);
  }
};
using OwnedAcl = std::unique_ptr<ACL, LocalFreer>;

// current (may be null: an empty list) with the grants merged in, for a file or a folder.
core::Result<OwnedAcl> GrantedAcl(PACL current, std::span<const AclGrant> grants, bool folder);
// LocalSystem and the Administrators group with full access, passed on inside a folder.
core::Result<OwnedAcl> SystemAndAdministratorsAcl(bool folder);

// True under Wine, which answers some calls differently from Windows.
bool RunningUnderWine();

}  // namespace platform::win
