/*
 * Reads, builds and sets the access lists of files and folders, and lets a further account open a
 * file encrypted by the Windows encrypting file system. A change to a list runs in one direction:
 * account names become SIDs, SIDs become access entries, entries are merged into a new list, and
 * the list is written to the path. The replacing and the narrowing path start from the same base
 * list for LocalSystem and Administrators. No state is kept between calls, so the list on disk
 * alone decides what a later merge starts from. Failures come back as results that name the path,
 * the account or the system call.
 */
#include "platform/file_protection.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <wincrypt.h>
#include <winefs.h>

#include <memory>
#include <vector>

#include "platform/windows/acl.hpp"
#include "platform/windows/win_text.hpp"

namespace platform {

namespace fs = std::filesystem;

namespace {


core::Error PathError(std::string_view op, const fs::path& path, DWORD code) {
  return core::Errorf("{} {}: {}", op, path.string(), win::ErrorText(code));
}

template <class T>
using LocalPtr = std::unique_ptr<T, win::LocalFreer>;

// The SID of a user account of this computer, by its name: looked up as "COMPUTER\name", so
// that a domain's account or a group of the same name is never the one granted.
core::Result<std::vector<BYTE>> AccountSid(std::string_view name, win::AccountLookup lookup) {
  wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
  // The size goes in with room for the terminator and comes back without it, so it is the exact
  // length of the name used below.
  DWORD computerSize = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameExW(ComputerNamePhysicalNetBIOS, computer, &computerSize))
    return core::Fail(win::CallError("GetComputerNameExW", GetLastError()));
  const std::wstring qualified = std::wstring(computer, computerSize) + L"\\" + win::Wide(name);
  DWORD sidSize = 0, domainSize = 0;
  SID_NAME_USE use{};
  // Called without buffers only to learn the sizes: this call is expected to fail, and its return
  // value says nothing. A size still at zero means that the name did not resolve.
  lookup(nullptr, qualified.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
  if (sidSize == 0) return core::Fail(core::Errorf("account '{}' not found", name));
  std::vector<BYTE> sid(sidSize);
  std::wstring domain(domainSize + 1, L'\0');
  if (!lookup(nullptr, qualified.c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use))
    return core::Fail(core::Errorf("account '{}' not found", name));
  // The kind of account is known only after the second lookup has succeeded. A group or a computer
  // account that resolves under the same qualified name is turned away here.
  if (use != SidTypeUser) return core::Fail(core::Errorf("account '{}' is not a user account", win::Narrow(qualified)));
  return sid;
}

// A path whose attributes cannot be read counts as not a folder and raises no error here; the
// lists built from this answer then carry no inheritance flags.
bool IsFolder(const fs::path& path) {
  DWORD attrs = GetFileAttributesW(path.wstring().c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

// Answers from the attribute alone, without opening the file. On a folder the attribute means that
// new files inside it get encrypted, not that the present ones are.
core::Result<bool> IsFileSystemEncrypted(const fs::path& path) {
  DWORD attrs = GetFileAttributesW(path.wstring().c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return core::Fail(PathError("stat", path, GetLastError()));
  return (attrs & FILE_ATTRIBUTE_ENCRYPTED) != 0;
}


namespace win {

// Builds the list without touching a file. With replace set, the current list passed in is ignored
// and the base list takes its place; otherwise the grants are added to current. The first account
// that cannot be resolved ends the whole call, so a list with only some of the grants is never
// returned.
core::Result<OwnedAcl> GrantedAcl(PACL current, bool replace, std::span<const AclGrant> grants, bool folder,
                                  AccountLookup lookup) {
  // A list that stands alone still lets the service and the administrators in.
  OwnedAcl base;
  if (replace) {
    auto own = SystemAndAdministratorsAcl(folder);
    if (!own) return core::Fail(own.error());
    base = std::move(*own);
    // Only borrowed: base has to live until SetEntriesInAclW has copied its entries into the
    // merged list.
    current = base.get();
  }
  // Each entry holds a bare pointer to its SID's bytes, so these buffers must outlive the call
  // that merges the entries.
  std::vector<std::vector<BYTE>> sids;
  sids.reserve(grants.size());
  std::vector<EXPLICIT_ACCESSW> entries;
  for (const AclGrant& g : grants) {
    auto sid = AccountSid(g.accountName, lookup);
    if (!sid) return core::Fail(sid.error());
    sids.push_back(std::move(*sid));
    // On a folder, read alone gives GENERIC_READ, FILE_TRAVERSE and SYNCHRONIZE, while search
    // alone gives just the last two: files inside can be reached by name, but the folder cannot be
    // listed.
    DWORD rights = 0;
    if (g.read) rights |= GENERIC_READ;
    if (g.write) rights |= GENERIC_WRITE;
    // Reaching a file inside by its name needs traverse on the folder.
    if (folder && (g.search || rights != 0)) rights |= FILE_TRAVERSE | SYNCHRONIZE;
    EXPLICIT_ACCESSW e{};
    e.grfAccessPermissions = rights;
    // GRANT_ACCESS adds to what the account already has in the list; SET_ACCESS would discard its
    // earlier rights.
    e.grfAccessMode = GRANT_ACCESS;
    e.grfInheritance = folder && g.inherit ? SUB_CONTAINERS_AND_OBJECTS_INHERIT : NO_INHERITANCE;
    e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    e.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    e.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sids.back().data());
    entries.push_back(e);
  }
  PACL merged = nullptr;
  DWORD rc = SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), current, &merged);
  if (rc != ERROR_SUCCESS) return core::Fail(win::CallError("SetEntriesInAcl", rc));
  return OwnedAcl(merged);
}

core::Result<OwnedAcl> SystemAndAdministratorsAcl(bool folder) {
  std::vector<BYTE> system(SECURITY_MAX_SID_SIZE), admins(SECURITY_MAX_SID_SIZE);
  DWORD size = SECURITY_MAX_SID_SIZE;
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system.data(), &size))
    return core::Fail(win::CallError("CreateWellKnownSid", GetLastError()));
  // The call overwrites size with the length of the SID it wrote, so the full capacity has to be
  // restored before the next one.
  size = SECURITY_MAX_SID_SIZE;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins.data(), &size))
    return core::Fail(win::CallError("CreateWellKnownSid", GetLastError()));
  EXPLICIT_ACCESSW entries[2] = {};
  BYTE* sids[2] = {system.data(), admins.data()};
  for (int i = 0; i < 2; ++i) {
    entries[i].grfAccessPermissions = GENERIC_ALL;
    // There is no earlier list to merge with, so the result holds these two trustees and nobody
    // else.
    entries[i].grfAccessMode = SET_ACCESS;
    entries[i].grfInheritance = folder ? SUB_CONTAINERS_AND_OBJECTS_INHERIT : NO_INHERITANCE;
    entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[i].Trustee.TrusteeType = i == 0 ? TRUSTEE_IS_USER : TRUSTEE_IS_WELL_KNOWN_GROUP;
    entries[i].Trustee.ptstrName = reinterpret_cast<LPWSTR>(sids[i]);
  }
  PACL acl = nullptr;
  DWORD rc = SetEntriesInAclW(2, entries, nullptr, &acl);
  if (rc != ERROR_SUCCESS) return core::Fail(win::CallError("SetEntriesInAcl", rc));
  return OwnedAcl(acl);
}

// Wine's ntdll exports wine_get_version and the one of Windows does not. The module is loaded in
// every process, so looking it up takes no reference that would need releasing.
bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace win

// Reads the present list only when merging; a replacement needs nothing from it. The path is
// written once, at the end, so a failure before that leaves its access as it was.
core::Status ApplyAclGrants(const fs::path& path, bool replace, std::span<const AclGrant> grants) {
  const std::wstring wpath = path.wstring();
  PACL current = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!replace) {
    DWORD rc = GetNamedSecurityInfoW(wpath.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &current,
                                     nullptr, &sd);
    if (rc != ERROR_SUCCESS) return core::Fail(PathError("GetNamedSecurityInfo", path, rc));
    // Without a list, Windows gives everyone full access. Merging into null would yield a list of
    // the grants alone and shut out everybody else, so the call fails instead.
    if (current == nullptr) {
      LocalFree(sd);
      return core::Fail(PathError("GetNamedSecurityInfo", path, ERROR_OBJECT_NOT_FOUND));
    }
  }
  // The current list lies inside this descriptor, so the descriptor may be freed only after
  // GrantedAcl has read it.
  LocalPtr<void> sdOwner(sd);
  auto acl = win::GrantedAcl(current, replace, grants, IsFolder(path));
  if (!acl) return core::Fail(acl.error());
  // A replaced list stands alone; a merged one keeps what the parent passes on.
  SECURITY_INFORMATION info = DACL_SECURITY_INFORMATION |
                              (replace ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
  DWORD rc = SetNamedSecurityInfoW(const_cast<LPWSTR>(wpath.c_str()), SE_FILE_OBJECT, info, nullptr, nullptr, acl->get(),
                                   nullptr);
  if (rc != ERROR_SUCCESS) return core::Fail(PathError("SetNamedSecurityInfo", path, rc));
  return {};
}

// The old list is not consulted, so grants made earlier by ApplyAclGrants are lost; those that
// should hold must be applied after this call.
core::Status NarrowToOwner(const fs::path& path) {
  // A protected list for LocalSystem and the Administrators group alone, passed on to
  // everything inside a folder; nothing inherited from above stays.
  auto acl = win::SystemAndAdministratorsAcl(IsFolder(path));
  if (!acl) return core::Fail(acl.error());
  std::wstring wpath = path.wstring();
  DWORD rc = SetNamedSecurityInfoW(wpath.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, acl->get(), nullptr);
  if (rc != ERROR_SUCCESS) return core::Fail(PathError("SetNamedSecurityInfo", path, rc));
  return {};
}

// New files take their access list from their folder, which NarrowToOwner already closed.
void RestrictNewFileModes() {}

// Gives one line for each allow entry in list order, such as "BUILTIN\Administrators:rw". An
// account with several matching entries appears several times, since nothing is merged.
core::Result<std::string> DescribeAcl(const fs::path& path, bool defaultList) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return core::Fail(PathError("GetNamedSecurityInfo", path, rc));
  LocalPtr<void> sdOwner(sd);
  std::string out;
  if (dacl == nullptr) return out;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) continue;
    auto* header = static_cast<ACE_HEADER*>(raw);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    // The default list of a folder: what it passes on, not what applies to itself.
    const bool passesOn = (header->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) != 0;
    const bool inheritOnly = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
    // An entry that both applies to the folder and is passed on shows up in either listing; an
    // inherit-only one shows up in the default listing alone.
    if (defaultList ? !passesOn : inheritOnly) continue;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    PSID sid = &ace->SidStart;
    wchar_t name[256] = {}, domain[256] = {};
    DWORD nameLen = 256, domainLen = 256;
    SID_NAME_USE use{};
    std::string who;
    // A SID without a resolvable name, such as that of a deleted account, is shown in its S-1-...
    // text form instead.
    if (LookupAccountSidW(nullptr, sid, name, &nameLen, domain, &domainLen, &use)) {
      who = domainLen > 0 ? win::Narrow(domain) + "\\" + win::Narrow(name) : win::Narrow(name);
    } else {
      wchar_t* text = nullptr;
      if (ConvertSidToStringSidW(sid, &text)) {
        who = win::Narrow(text);
        LocalFree(text);
      }
    }
    // Generic bits can remain unmapped in entries that are only passed on, so they are tested
    // beside the file rights. A mask of FILE_GENERIC_READ contains FILE_READ_DATA but not
    // FILE_WRITE_DATA and gives "r-".
    const ACCESS_MASK m = ace->Mask;
    const bool r = (m & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
    const bool w = (m & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) != 0;
    out += who + ":" + (r ? "r" : "-") + (w ? "w" : "-") + "\n";
  }
  return out;
}

namespace {

// The extended key usage of the encrypting file system.
constexpr std::string_view kEfsUsage = "1.3.6.1.4.1.311.10.3.4";

// The store's first certificate issued to the account for file encryption: its subject
// common name is the account name, byte for byte, and its extended key usage names EFS.
core::Result<PCCERT_CONTEXT> FindEncryptionCert(HCERTSTORE store, std::string_view account) {
  PCCERT_CONTEXT cert = nullptr;
  // Each call frees the certificate handed back to it, so the loop must not free one itself. The
  // match that is returned has left the loop unfreed, and the caller has to free it.
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    wchar_t cn[512] = {};
    DWORD n = CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), cn, 512);
    // The count includes the terminator, so 1 means that the certificate has no common name.
    if (n <= 1 || win::Narrow(cn) != account) continue;
    DWORD size = 0;
    if (!CertGetEnhancedKeyUsage(cert, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr, &size) || size == 0) continue;
    // The buffer holds the structure and also the strings its pointers lead to, hence a size asked
    // for first rather than sizeof.
    std::vector<BYTE> buf(size);
    auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buf.data());
    if (!CertGetEnhancedKeyUsage(cert, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, usage, &size)) continue;
    for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
      if (std::string_view(usage->rgpszUsageIdentifier[i]) == kEfsUsage) return cert;
    }
  }
  // Null ends the loop both at the end of the store and on a failure; only the error code tells
  // them apart. A plain end gives a null certificate as a successful result, which the caller must
  // check for.
  DWORD err = GetLastError();
  if (err != static_cast<DWORD>(CRYPT_E_NOT_FOUND) && err != ERROR_NO_MORE_FILES && err != ERROR_SUCCESS)
    return core::Fail(win::CallError("CertEnumCertificatesInStore", err));
  return static_cast<PCCERT_CONTEXT>(nullptr);
}

}  // namespace

core::Status AddEncryptedFileUser(const fs::path& path, std::string_view accountName) {
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"TrustedPeople");
  if (store == nullptr) {
    auto cause = win::CallError("CertOpenStore", GetLastError());
    return core::Fail(core::Wrapf(cause, "Unable to open cert store ({})", cause));
  }
  struct StoreCloser {
    HCERTSTORE s;
    ~StoreCloser() { CertCloseStore(s, 0); }
  } closer{store};
  auto sid = AccountSid(accountName, &::LookupAccountNameW);
  if (!sid) return core::Fail(core::Wrapf(sid.error(), "Unable to find cert for '{}' ({})", accountName, sid.error()));
  auto cert = FindEncryptionCert(store, accountName);
  if (!cert) return core::Fail(core::Wrapf(cert.error(), "Unable to find cert for '{}' ({})", accountName, cert.error()));
  if (*cert == nullptr) return core::Fail(core::Errorf("Unable to find cert for '{}'", accountName));
  // Declared after the store's closer and therefore destroyed before it, so the certificate is
  // released while the store is still open.
  struct CertFreer {
    PCCERT_CONTEXT c;
    ~CertFreer() { CertFreeCertificateContext(c); }
  } freer{*cert};
  // The blob and the entry copy nothing: they point into the certificate and the SID buffer, which
  // both stay alive until the call below has returned.
  EFS_CERTIFICATE_BLOB blob{};
  blob.dwCertEncodingType = (*cert)->dwCertEncodingType;
  blob.cbData = (*cert)->cbCertEncoded;
  blob.pbData = (*cert)->pbCertEncoded;
  ENCRYPTION_CERTIFICATE entry{};
  entry.cbTotalLength = sizeof entry;
  entry.pUserSid = reinterpret_cast<SID*>(sid->data());
  entry.pCertBlob = &blob;
  ENCRYPTION_CERTIFICATE* list[1] = {&entry};
  ENCRYPTION_CERTIFICATE_LIST users{1, list};
  const std::wstring wpath = path.wstring();
  // Wine has no encrypting file system and exports this call as a stub that ends the process.
  DWORD rc = win::RunningUnderWine() ? DWORD{ERROR_CALL_NOT_IMPLEMENTED} : AddUsersToEncryptedFile(wpath.c_str(), &users);
  if (rc != ERROR_SUCCESS) {
    auto cause = win::CallError("AddUsersToEncryptedFile", rc);
    return core::Fail(core::Wrapf(cause, "Add cert failed({}, {})", rc, cause));
  }
  return {};
}

}  // namespace platform
