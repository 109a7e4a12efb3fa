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

using AccountLookup = decltype(&::LookupAccountNameW);

// current (may be null: an empty list) with the grants merged in, for a file or a folder; with
// replace, LocalSystem and the Administrators group with full access in place of current.
// Each account is a user of this computer, found by lookup as "COMPUTER\name".
core::Result<OwnedAcl> GrantedAcl(PACL current, bool replace, std::span<const AclGrant> grants, bool folder,
                                  AccountLookup lookup = &::LookupAccountNameW);
// LocalSystem and the Administrators group with full access, passed on inside a folder.
core::Result<OwnedAcl> SystemAndAdministratorsAcl(bool folder);

// True under Wine, which answers some calls differently from Windows.
bool RunningUnderWine();

}  // namespace platform::win
