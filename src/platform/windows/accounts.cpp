// The machine's local accounts on Windows, through the network-management and session calls.
// Only normal accounts are in reach: those whose relative id (the last part of the account's
// SID) is 1000 or above, which excludes every built-in account (the built-in Administrator 500,
// DefaultAccount 503, WDAGUtilityAccount 504 ...) whatever it is called, and never the agent's
// own service account. The built-in Guest (501) is reached only while it is called "guest":
// that is the name the agent's sign-in and sync keep apart, so a guest account under any other
// name (a language's own, or renamed) stays out of reach instead of becoming adoptable.
// The built-in Administrator has two calls of its own, which find it by SID, for the removal
// procedure; no call that takes a name reaches it.
#include <windows.h>
#include <lm.h>
#include <wtsapi32.h>

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "platform/text.hpp"
#include "platform/windows/accounts_api.hpp"
#include "platform/windows/acl.hpp"
#include "platform/windows/win_text.hpp"

namespace platform::win {
namespace {

constexpr DWORD kFirstNormalRid = 1000;
constexpr std::string_view kGuest = "guest";

// The texts of the network-management codes this platform meets; the system's message table
// holds only the Win32 ones.
std::string StatusText(DWORD code) {
  switch (code) {
    case NERR_UserNotFound: return "the user name could not be found";
    case NERR_UserExists: return "the account already exists";
    case NERR_GroupNotFound: return "the group name could not be found";
    case NERR_GroupExists: return "the group already exists";
    case NERR_BadUsername: return "the user name or group name parameter is invalid";
    case NERR_InternalError: return "an internal error occurred";
    case NERR_InvalidComputer: return "the computer name is invalid";
    case NERR_LastAdmin: return "this operation is not allowed on the last administrative account";
    default: return ErrorText(code);
  }
}

// Every failure names the call and keeps its code.
core::Error ApiError(std::string_view call, std::string_view name, DWORD code) {
  if (name.empty()) return core::Errorf("{}: {} (code {})", call, StatusText(code), code);
  return core::Errorf("{} {}: {} (code {})", call, name, StatusText(code), code);
}

// UTF-16 for the system; a NUL (which would cut the name short) or bytes that are not UTF-8
// (which would turn into a replacement character) are refused rather than changed.
core::Result<std::wstring> ToWide(std::string_view text, std::string_view what) {
  if (text.find('\0') != std::string_view::npos) return core::Fail(core::Errorf("{} holds a NUL character", what));
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return core::Fail(core::Errorf("{} is not valid UTF-8", what));
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// A buffer the network-management calls allocate, released with NetApiBufferFree on every path.
class NetBuffer {
 public:
  explicit NetBuffer(const AccountApi& api) : api_(api) {}
  NetBuffer(const NetBuffer&) = delete;
  NetBuffer& operator=(const NetBuffer&) = delete;
  ~NetBuffer() {
    if (p_ != nullptr) api_.NetApiBufferFree(p_);
  }
  LPBYTE* Out() { return &p_; }
  template <typename T>
  const T* As() const {
    return reinterpret_cast<const T*>(p_);
  }

 private:
  const AccountApi& api_;
  LPBYTE p_ = nullptr;
};

// The same for the session calls, released with WTSFreeMemory.
template <typename T>
class WtsBuffer {
 public:
  explicit WtsBuffer(const AccountApi& api) : api_(api) {}
  WtsBuffer(const WtsBuffer&) = delete;
  WtsBuffer& operator=(const WtsBuffer&) = delete;
  ~WtsBuffer() {
    if (p_ != nullptr) api_.WTSFreeMemory(p_);
  }
  T** Out() { return &p_; }
  T* Get() const { return p_; }

 private:
  const AccountApi& api_;
  T* p_ = nullptr;
};

std::string Text(const wchar_t* w) { return w != nullptr ? Narrow(w) : std::string(); }

struct Account {
  std::wstring name;  // as the system spells it
  DWORD flags = 0;
  DWORD rid = 0;
};

core::Result<std::string> WellKnownName(WELL_KNOWN_SID_TYPE type, std::string_view what) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof sid;
  if (!CreateWellKnownSid(type, nullptr, sid, &sidSize)) return core::Fail(ApiError("CreateWellKnownSid", what, GetLastError()));
  DWORD nameLen = 0;
  DWORD domainLen = 0;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, nullptr, &nameLen, nullptr, &domainLen, &use)) {
    return core::Fail(core::Errorf("LookupAccountSidW {}: the sizes came back without data", what));
  }
  if (const DWORD code = GetLastError(); code != ERROR_INSUFFICIENT_BUFFER) {
    return core::Fail(ApiError("LookupAccountSidW", what, code));
  }
  std::wstring name(nameLen, L'\0');
  std::wstring domain(domainLen, L'\0');
  if (!LookupAccountSidW(nullptr, sid, name.data(), &nameLen, domain.data(), &domainLen, &use)) {
    return core::Fail(ApiError("LookupAccountSidW", what, GetLastError()));
  }
  name.resize(nameLen);
  return Narrow(name);
}

class WindowsAccounts : public IAccounts {
 public:
  explicit WindowsAccounts(const AccountApi& api) : api_(api) {}

  core::Result<std::vector<std::string>> ListAccounts() override {
    std::vector<std::string> names;
    DWORD resume = 0;
    for (;;) {
      NetBuffer buf(api_);
      DWORD read = 0;
      DWORD total = 0;
      const DWORD st = api_.NetUserEnum(nullptr, 20, FILTER_NORMAL_ACCOUNT, buf.Out(), MAX_PREFERRED_LENGTH, &read,
                                        &total, &resume);
      if (st != NERR_Success && st != ERROR_MORE_DATA) return core::Fail(ApiError("NetUserEnum", "", st));
      if (read > 0 && buf.As<USER_INFO_20>() == nullptr) return core::Fail("NetUserEnum: entries announced without data");
      for (DWORD i = 0; i < read; ++i) {
        const USER_INFO_20& e = buf.As<USER_INFO_20>()[i];
        const Account a{e.usri20_name != nullptr ? e.usri20_name : L"", e.usri20_flags, e.usri20_user_id};
        if (InReach(a)) names.push_back(Narrow(a.name));
      }
      if (st == NERR_Success) break;
      // More data with nothing read or nowhere to resume from would ask for the same page forever.
      if (read == 0 || resume == 0) return core::Fail("NetUserEnum: more entries announced, but the listing does not advance");
    }
    return names;
  }

  core::Result<std::optional<AccountDetails>> GetAccount(std::string_view name) override {
    auto account = Lookup(name);
    if (!account) return core::Fail(account.error());
    if (!*account) return std::optional<AccountDetails>();
    NetBuffer buf(api_);
    const DWORD st = api_.NetUserGetInfo(nullptr, (*account)->name.c_str(), 10, buf.Out());
    if (st != NERR_Success) return core::Fail(ApiError("NetUserGetInfo", name, st));
    if (buf.As<USER_INFO_10>() == nullptr) return core::Fail(core::Errorf("NetUserGetInfo {}: no data", name));
    return std::optional<AccountDetails>(AccountDetails{Narrow((*account)->name), Text(buf.As<USER_INFO_10>()->usri10_full_name),
                                                        ((*account)->flags & UF_ACCOUNTDISABLE) != 0});
  }

  core::Status SetAccountDisabled(std::string_view name, bool disabled) override {
    auto account = Existing(name);
    if (!account) return core::Fail(account.error());
    return WriteDisabled(*account, disabled);
  }

  core::Status SetFullName(std::string_view name, std::string_view fullName) override {
    auto account = Existing(name);
    if (!account) return core::Fail(account.error());
    auto wide = ToWide(fullName, "the full name");
    if (!wide) return core::Fail(wide.error());
    USER_INFO_1011 info{wide->data()};
    DWORD parmErr = 0;
    const DWORD st = api_.NetUserSetInfo(nullptr, account->name.c_str(), 1011, reinterpret_cast<LPBYTE>(&info), &parmErr);
    if (st != NERR_Success) return core::Fail(ApiError("NetUserSetInfo", name, st));
    return core::Ok();
  }

  core::Result<RenameResult> RenameAccount(std::string_view oldName, std::string_view newName) override {
    auto from = Existing(oldName);
    if (!from) return core::Fail(from.error());
    auto wide = ToWide(newName, "the new name");
    if (!wide) return core::Fail(wide.error());
    if (wide->empty()) return core::Fail("the new name is empty");
    // Taking the service account's name, even while that account is missing, would hand an
    // account of the directory the place that enrolment looks for.
    if (SameAccountName(newName, kServiceAccountName)) return core::Fail(SystemAccount(newName));
    auto holder = Lookup(newName);
    // A system account's name is refused outright: "taken" would let the caller move it aside.
    if (!holder) return core::Fail(holder.error());
    if (*holder && (*holder)->rid != from->rid) return RenameResult::kNameTaken;
    USER_INFO_0 info{wide->data()};
    DWORD parmErr = 0;
    const DWORD st = api_.NetUserSetInfo(nullptr, from->name.c_str(), 0, reinterpret_cast<LPBYTE>(&info), &parmErr);
    if (st == NERR_UserExists) return RenameResult::kNameTaken;
    if (st != NERR_Success) return core::Fail(ApiError("NetUserSetInfo", oldName, st));
    return RenameResult::kRenamed;
  }

  core::Result<std::vector<std::string>> LocalGroupsOf(std::string_view name) override {
    auto account = Existing(name);
    if (!account) return core::Fail(account.error());
    NetBuffer buf(api_);
    DWORD read = 0;
    DWORD total = 0;
    const DWORD st = api_.NetUserGetLocalGroups(nullptr, account->name.c_str(), 0, LG_INCLUDE_INDIRECT, buf.Out(),
                                                MAX_PREFERRED_LENGTH, &read, &total);
    // A part of the list could leave out the administrators group: only the whole list counts.
    if (st != NERR_Success) return core::Fail(ApiError("NetUserGetLocalGroups", name, st));
    if (read > 0 && buf.As<LOCALGROUP_USERS_INFO_0>() == nullptr) {
      return core::Fail(core::Errorf("NetUserGetLocalGroups {}: entries announced without data", name));
    }
    std::vector<std::string> groups;
    for (DWORD i = 0; i < read; ++i) groups.push_back(Text(buf.As<LOCALGROUP_USERS_INFO_0>()[i].lgrui0_name));
    return groups;
  }

  core::Result<MemberChange> AddGroupMember(std::string_view group, std::string_view member) override {
    return ChangeMember(group, member, true);
  }

  core::Result<MemberChange> DeleteGroupMember(std::string_view group, std::string_view member) override {
    return ChangeMember(group, member, false);
  }

  core::Result<std::vector<AccountSession>> ListSessions() override {
    WtsBuffer<WTS_SESSION_INFOW> sessions(api_);
    DWORD count = 0;
    if (!api_.WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, sessions.Out(), &count)) {
      return core::Fail(ApiError("WTSEnumerateSessionsW", "", GetLastError()));
    }
    std::vector<AccountSession> out;
    for (DWORD i = 0; i < count; ++i) {
      const DWORD id = sessions.Get()[i].SessionId;
      auto user = SessionUser(id);
      if (!user) return core::Fail(user.error());
      out.push_back(AccountSession{std::to_string(id), std::move(*user)});
    }
    return out;
  }

  core::Status EndSession(const AccountSession& session) override {
    DWORD id = 0;
    const char* end = session.id.data() + session.id.size();
    auto [at, ec] = std::from_chars(session.id.data(), end, id);
    if (session.id.empty() || ec != std::errc() || at != end) {
      return core::Fail(core::Errorf("invalid session id {}", session.id));
    }
    // Sessions without a user (the services' session, a waiting remote desktop) are never
    // ended: there is nobody to sign out.
    if (session.userName.empty()) return core::Fail(core::Errorf("session {} has no user to sign out", session.id));
    if (auto e = Lookup(session.userName); !e) return core::Fail(e.error());
    // The id may have been given to another sign-in since it was listed.
    auto now = SessionUser(id);
    if (!now) return core::Fail(now.error());
    if (!SameAccountName(*now, session.userName)) {
      return core::Fail(core::Errorf("session {} is no longer signed in by {}", session.id, session.userName));
    }
    if (!api_.WTSLogoffSession(WTS_CURRENT_SERVER_HANDLE, id, FALSE)) {
      return core::Fail(ApiError("WTSLogoffSession", session.id, GetLastError()));
    }
    return core::Ok();
  }

  // The NetBIOS name, the machine part of a local account's "COMPUTER\name".
  core::Result<std::string> ComputerName() override {
    auto name = ComputerNameWide();
    if (!name) return core::Fail(name.error());
    return Narrow(*name);
  }

  core::Result<std::string> AdminsGroupName() override {
    return WellKnownName(WinBuiltinAdministratorsSid, "the administrators group");
  }

  core::Result<std::string> UsersGroupName() override { return WellKnownName(WinBuiltinUsersSid, "the users group"); }

  core::Result<std::optional<AccountDetails>> BuiltinAdministrator() override {
    auto account = FindBuiltinAdministrator();
    if (!account) return core::Fail(account.error());
    if (!*account) return std::optional<AccountDetails>();
    const std::string name = Narrow((*account)->name);
    NetBuffer buf(api_);
    const DWORD st = api_.NetUserGetInfo(nullptr, (*account)->name.c_str(), 10, buf.Out());
    if (st != NERR_Success) return core::Fail(ApiError("NetUserGetInfo", name, st));
    if (buf.As<USER_INFO_10>() == nullptr) return core::Fail(core::Errorf("NetUserGetInfo {}: no data", name));
    return std::optional<AccountDetails>(
        AccountDetails{name, Text(buf.As<USER_INFO_10>()->usri10_full_name), ((*account)->flags & UF_ACCOUNTDISABLE) != 0});
  }

  core::Status SetBuiltinAdministratorDisabled(bool disabled) override {
    auto account = FindBuiltinAdministrator();
    if (!account) return core::Fail(account.error());
    if (!*account) return core::Fail("this computer has no built-in administrator");
    return WriteDisabled(**account, disabled);
  }

 private:
  static bool InReach(const Account& a) {
    const std::string name = Narrow(a.name);
    if (SameAccountName(name, kServiceAccountName)) return false;
    if (a.rid == DOMAIN_USER_RID_GUEST) return SameAccountName(name, kGuest);
    return a.rid >= kFirstNormalRid;
  }

  static core::Error SystemAccount(std::string_view name) {
    return core::Wrapf(kErrSystemAccount, "{} is {}", name, kErrSystemAccount.Message());
  }

  static core::Result<std::wstring> ComputerNameWide() {
    std::wstring buf(64, L'\0');
    for (;;) {
      DWORD size = static_cast<DWORD>(buf.size());
      if (GetComputerNameExW(ComputerNamePhysicalNetBIOS, buf.data(), &size)) {
        buf.resize(size);
        return buf;
      }
      const DWORD code = GetLastError();
      if (code != ERROR_MORE_DATA || size <= buf.size()) return core::Fail(ApiError("GetComputerNameExW", "", code));
      buf.resize(size);
    }
  }

  // The relative id of the local account, from its SID: found by the machine-qualified name, so
  // a domain account or a group of the same name is never taken for it.
  core::Result<DWORD> Rid(const std::wstring& name) {
    auto computer = ComputerNameWide();
    if (!computer) return core::Fail(computer.error());
    const std::wstring qualified = *computer + L"\\" + name;
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    std::wstring domain(64, L'\0');
    SID_NAME_USE use = SidTypeUnknown;
    for (;;) {
      DWORD domainLen = static_cast<DWORD>(domain.size());
      if (api_.LookupAccountNameW(nullptr, qualified.c_str(), sid, &sidSize, domain.data(), &domainLen, &use)) break;
      const DWORD code = GetLastError();
      if (code != ERROR_INSUFFICIENT_BUFFER || domainLen <= domain.size() || sidSize > sizeof sid) {
        return core::Fail(ApiError("LookupAccountNameW", Narrow(qualified), code));
      }
      domain.resize(domainLen);
    }
    if (use != SidTypeUser || !IsValidSid(sid) || *GetSidSubAuthorityCount(sid) == 0) {
      return core::Fail(core::Errorf("LookupAccountNameW {}: not a user account", Narrow(qualified)));
    }
    return *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1);
  }

  core::Status WriteDisabled(const Account& account, bool disabled) {
    if (((account.flags & UF_ACCOUNTDISABLE) != 0) == disabled) return core::Ok();
    // Every other flag is written back as it was.
    USER_INFO_1008 info{disabled ? (account.flags | UF_ACCOUNTDISABLE) : (account.flags & ~DWORD{UF_ACCOUNTDISABLE})};
    DWORD parmErr = 0;
    const DWORD st = api_.NetUserSetInfo(nullptr, account.name.c_str(), 1008, reinterpret_cast<LPBYTE>(&info), &parmErr);
    if (st != NERR_Success) return core::Fail(ApiError("NetUserSetInfo", Narrow(account.name), st));
    return core::Ok();
  }

  // The built-in administrator by its SID, the machine's account domain SID (the SID of the
  // computer's own name) followed by relative id 500, so a rename or a language's own name
  // does not hide it; nullopt when that SID names no account.
  core::Result<std::optional<Account>> FindBuiltinAdministrator() {
    auto computer = ComputerNameWide();
    if (!computer) return core::Fail(computer.error());
    const std::string computerName = Narrow(*computer);
    BYTE domainSid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof domainSid;
    std::wstring domain(64, L'\0');
    SID_NAME_USE use = SidTypeUnknown;
    for (;;) {
      DWORD domainLen = static_cast<DWORD>(domain.size());
      if (api_.LookupAccountNameW(nullptr, computer->c_str(), domainSid, &sidSize, domain.data(), &domainLen, &use)) break;
      const DWORD code = GetLastError();
      if (code != ERROR_INSUFFICIENT_BUFFER || domainLen <= domain.size() || sidSize > sizeof domainSid) {
        return core::Fail(ApiError("LookupAccountNameW", computerName, code));
      }
      domain.resize(domainLen);
    }
    if (use != SidTypeDomain || !IsValidSid(domainSid) || *GetSidSubAuthorityCount(domainSid) >= SID_MAX_SUB_AUTHORITIES) {
      return core::Fail(core::Errorf("LookupAccountNameW {}: not the computer's account domain", computerName));
    }
    const BYTE parts = *GetSidSubAuthorityCount(domainSid);
    BYTE sid[SECURITY_MAX_SID_SIZE];
    InitializeSid(sid, GetSidIdentifierAuthority(domainSid), static_cast<BYTE>(parts + 1));
    for (BYTE i = 0; i < parts; ++i) *GetSidSubAuthority(sid, i) = *GetSidSubAuthority(domainSid, i);
    *GetSidSubAuthority(sid, parts) = DOMAIN_USER_RID_ADMIN;

    DWORD nameLen = 0;
    DWORD domainLen = 0;
    if (api_.LookupAccountSidW(nullptr, sid, nullptr, &nameLen, nullptr, &domainLen, &use)) {
      return core::Fail("LookupAccountSidW: the sizes of the built-in administrator's name came back without data");
    }
    if (const DWORD code = GetLastError(); code == ERROR_NONE_MAPPED) {
      return std::optional<Account>();
    } else if (code != ERROR_INSUFFICIENT_BUFFER) {
      return core::Fail(ApiError("LookupAccountSidW", "the built-in administrator", code));
    }
    std::wstring name(nameLen, L'\0');
    domain.assign(domainLen, L'\0');
    if (!api_.LookupAccountSidW(nullptr, sid, name.data(), &nameLen, domain.data(), &domainLen, &use)) {
      return core::Fail(ApiError("LookupAccountSidW", "the built-in administrator", GetLastError()));
    }
    name.resize(nameLen);
    if (use != SidTypeUser || name.empty()) {
      return core::Fail("LookupAccountSidW: the built-in administrator's SID names no user account");
    }
    // Its flags by the name the SID has now. The SID named an account, so an account database
    // that does not know the name is a failure, not a missing account.
    NetBuffer buf(api_);
    const DWORD st = api_.NetUserGetInfo(nullptr, name.c_str(), 1, buf.Out());
    if (st != NERR_Success) return core::Fail(ApiError("NetUserGetInfo", Narrow(name), st));
    const USER_INFO_1* info = buf.As<USER_INFO_1>();
    if (info == nullptr) return core::Fail(core::Errorf("NetUserGetInfo {}: no data", Narrow(name)));
    return std::optional<Account>(Account{std::move(name), info->usri1_flags, DOMAIN_USER_RID_ADMIN});
  }

  // The account of this name with its flags and relative id; nullopt when there is none.
  core::Result<std::optional<Account>> Find(std::string_view name) {
    auto wide = ToWide(name, "the account name");
    if (!wide) return core::Fail(wide.error());
    if (wide->empty()) return std::optional<Account>();
    NetBuffer buf(api_);
    const DWORD st = api_.NetUserGetInfo(nullptr, wide->c_str(), 1, buf.Out());
    if (st == NERR_UserNotFound) return std::optional<Account>();
    if (st != NERR_Success) return core::Fail(ApiError("NetUserGetInfo", name, st));
    const USER_INFO_1* info = buf.As<USER_INFO_1>();
    if (info == nullptr || info->usri1_name == nullptr) return core::Fail(core::Errorf("NetUserGetInfo {}: no data", name));
    Account a{info->usri1_name, info->usri1_flags, 0};
    // The service account is out of reach by its name alone, whatever its SID.
    if (SameAccountName(Narrow(a.name), kServiceAccountName)) return std::optional<Account>(std::move(a));
    // Without its SID the account cannot be told from a built-in one, so it is not reached.
    auto rid = Rid(a.name);
    if (!rid) return core::Fail(rid.error());
    a.rid = *rid;
    return std::optional<Account>(std::move(a));
  }

  // The normal account of this name, nullopt when there is none, a failure carrying
  // kErrSystemAccount when an account outside the normal ones holds the name.
  core::Result<std::optional<Account>> Lookup(std::string_view name) {
    auto a = Find(name);
    if (!a) return core::Fail(a.error());
    if (*a && !InReach(**a)) return core::Fail(SystemAccount(Narrow((*a)->name)));
    return a;
  }

  core::Result<Account> Existing(std::string_view name) {
    auto a = Lookup(name);
    if (!a) return core::Fail(a.error());
    if (!*a) return core::Fail(core::Errorf("no account named {}", name));
    return std::move(**a);
  }

  // The local account signed in to the session; "" when the session has no user, or its user
  // is a domain's or another computer's of the same name.
  core::Result<std::string> SessionUser(DWORD id) {
    WtsBuffer<wchar_t> user(api_), domain(api_);
    DWORD bytes = 0;
    if (!api_.WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, id, WTSUserName, user.Out(), &bytes) ||
        !api_.WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, id, WTSDomainName, domain.Out(), &bytes)) {
      return core::Fail(ApiError("WTSQuerySessionInformationW", std::to_string(id), GetLastError()));
    }
    std::string name = Text(user.Get());
    if (name.empty()) return name;
    auto computer = ComputerName();
    if (!computer) return core::Fail(computer.error());
    if (!SameAccountName(Text(domain.Get()), *computer)) return std::string();
    return name;
  }

  core::Result<MemberChange> ChangeMember(std::string_view group, std::string_view member, bool add) {
    const char* call = add ? "NetLocalGroupAddMembers" : "NetLocalGroupDelMembers";
    // "COMPUTER\name" names an account of this machine; an account of another machine or of a
    // domain is never made a member.
    std::string_view accountName = member;
    if (auto slash = member.find('\\'); slash != std::string_view::npos) {
      const std::string_view machine = member.substr(0, slash);
      accountName = member.substr(slash + 1);
      auto computer = ComputerName();
      if (!computer) return core::Fail(computer.error());
      if (machine != "." && !SameAccountName(machine, *computer)) {
        return core::Fail(core::Errorf("{} is not an account of this computer ({})", member, *computer));
      }
    }
    auto groupWide = ToWide(group, "the group name");
    if (!groupWide) return core::Fail(groupWide.error());
    auto account = Existing(accountName);
    if (!account) return core::Fail(account.error());
    auto computer = ComputerNameWide();
    if (!computer) return core::Fail(computer.error());
    std::wstring qualified = *computer + L"\\" + account->name;
    LOCALGROUP_MEMBERS_INFO_3 info{qualified.data()};
    const DWORD st = add ? api_.NetLocalGroupAddMembers(nullptr, groupWide->c_str(), 3, reinterpret_cast<LPBYTE>(&info), 1)
                         : api_.NetLocalGroupDelMembers(nullptr, groupWide->c_str(), 3, reinterpret_cast<LPBYTE>(&info), 1);
    if (st == NERR_Success) return MemberChange::kChanged;
    if (add && st == ERROR_MEMBER_IN_ALIAS) return MemberChange::kAlreadyMember;
    if (!add && st == ERROR_MEMBER_NOT_IN_ALIAS) return MemberChange::kNotMember;
    return core::Fail(ApiError(call, fmt::format("{} {}", group, Narrow(qualified)), st));
  }

  const AccountApi api_;
};

// Every call fails with the reason the system's libraries could not be loaded.
class UnavailableAccounts : public IAccounts {
 public:
  explicit UnavailableAccounts(core::Error err) : err_(std::move(err)) {}
  core::Result<std::vector<std::string>> ListAccounts() override { return core::Fail(err_); }
  core::Result<std::optional<AccountDetails>> GetAccount(std::string_view) override { return core::Fail(err_); }
  core::Status SetAccountDisabled(std::string_view, bool) override { return core::Fail(err_); }
  core::Status SetFullName(std::string_view, std::string_view) override { return core::Fail(err_); }
  core::Result<RenameResult> RenameAccount(std::string_view, std::string_view) override { return core::Fail(err_); }
  core::Result<std::vector<std::string>> LocalGroupsOf(std::string_view) override { return core::Fail(err_); }
  core::Result<MemberChange> AddGroupMember(std::string_view, std::string_view) override { return core::Fail(err_); }
  core::Result<MemberChange> DeleteGroupMember(std::string_view, std::string_view) override { return core::Fail(err_); }
  core::Result<std::vector<AccountSession>> ListSessions() override { return core::Fail(err_); }
  core::Status EndSession(const AccountSession&) override { return core::Fail(err_); }
  core::Result<std::string> ComputerName() override { return core::Fail(err_); }
  core::Result<std::string> AdminsGroupName() override { return core::Fail(err_); }
  core::Result<std::string> UsersGroupName() override { return core::Fail(err_); }
  core::Result<std::optional<AccountDetails>> BuiltinAdministrator() override { return core::Fail(err_); }
  core::Status SetBuiltinAdministratorDisabled(bool) override { return core::Fail(err_); }

 private:
  core::Error err_;
};

// Wine 8 exports NetUserSetInfo as a stub that ends the calling process; under Wine a change
// fails with "not implemented" instead.
NET_API_STATUS NET_API_FUNCTION NetUserSetInfoMissing(LPCWSTR, LPCWSTR, DWORD, LPBYTE, LPDWORD) {
  return ERROR_CALL_NOT_IMPLEMENTED;
}

template <typename F>
core::Status Bind(HMODULE lib, const char* libName, const char* name, F& out) {
  FARPROC p = GetProcAddress(lib, name);
  if (p == nullptr) return core::Fail(core::Errorf("{} has no {}: {}", libName, name, ErrorText(GetLastError())));
  out = reinterpret_cast<F>(reinterpret_cast<void*>(p));
  return core::Ok();
}

}  // namespace

core::Result<AccountApi> LoadAccountApi() {
  // Only from the system folder: a library of the same name beside the agent is never loaded.
  HMODULE net = LoadLibraryExW(L"netapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (net == nullptr) return core::Fail(ApiError("LoadLibraryExW", "netapi32.dll", GetLastError()));
  HMODULE wts = LoadLibraryExW(L"wtsapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (wts == nullptr) return core::Fail(ApiError("LoadLibraryExW", "wtsapi32.dll", GetLastError()));
  // Both stay loaded for the life of the process.
  AccountApi api;
  for (auto st : {Bind(net, "netapi32.dll", "NetUserEnum", api.NetUserEnum),
                  Bind(net, "netapi32.dll", "NetUserGetInfo", api.NetUserGetInfo),
                  Bind(net, "netapi32.dll", "NetUserSetInfo", api.NetUserSetInfo),
                  Bind(net, "netapi32.dll", "NetUserGetLocalGroups", api.NetUserGetLocalGroups),
                  Bind(net, "netapi32.dll", "NetLocalGroupAddMembers", api.NetLocalGroupAddMembers),
                  Bind(net, "netapi32.dll", "NetLocalGroupDelMembers", api.NetLocalGroupDelMembers),
                  Bind(net, "netapi32.dll", "NetApiBufferFree", api.NetApiBufferFree),
                  Bind(wts, "wtsapi32.dll", "WTSEnumerateSessionsW", api.WTSEnumerateSessionsW),
                  Bind(wts, "wtsapi32.dll", "WTSQuerySessionInformationW", api.WTSQuerySessionInformationW),
                  Bind(wts, "wtsapi32.dll", "WTSLogoffSession", api.WTSLogoffSession),
                  Bind(wts, "wtsapi32.dll", "WTSFreeMemory", api.WTSFreeMemory)}) {
    if (!st) return core::Fail(st.error());
  }
  api.LookupAccountNameW = &::LookupAccountNameW;
  api.LookupAccountSidW = &::LookupAccountSidW;
  if (RunningUnderWine()) api.NetUserSetInfo = NetUserSetInfoMissing;
  return api;
}

std::unique_ptr<IAccounts> NewAccounts(const AccountApi& api) { return std::make_unique<WindowsAccounts>(api); }

}  // namespace platform::win

namespace platform {

// Nothing here waits, so a stop has nothing to end.
std::unique_ptr<IAccounts> NewSystemAccounts(std::stop_token) {
  auto api = win::LoadAccountApi();
  if (!api) return std::make_unique<win::UnavailableAccounts>(api.error());
  return win::NewAccounts(*api);
}

// Windows reads accounts through the system's calls, which have no files to look at again.
AccountsSnapshot::AccountsSnapshot() = default;
AccountsSnapshot::~AccountsSnapshot() = default;

}  // namespace platform
