// The Windows account platform. Two halves:
//  - on a table of calls that answers as Windows does (an in-memory account database with
//    built-in accounts, renamed and localised ones, groups and sessions), every rule the
//    platform itself makes: who is in reach, flags kept, names taken, membership outcomes,
//    pages of a listing, buffers given back;
//  - on the system's own calls under Wine, against accounts this test makes with NetUserAdd in
//    this process, with each difference of Wine named and what Wine answers checked.
#include <windows.h>
#include <lm.h>
#include <sddl.h>
#include <wtsapi32.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/accounts.hpp"
#include "platform/host.hpp"
#include "platform/service_account.hpp"
#include "platform/text.hpp"
#include "platform/windows/accounts_api.hpp"
#include "platform/windows/acl.hpp"
#include "platform/windows/win_text.hpp"

namespace {

using platform::MemberChange;
using platform::RenameResult;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using platform::win::Narrow;
using platform::win::Wide;

// On success the call sets n to the length without the terminator, so the returned string ends at
// the last character of the name. A failure is recorded against the running test but does not stop
// it. The fakes call this again whenever they need the computer's name, so their answers follow
// the machine the test runs on.
std::wstring NetBiosName() {
  wchar_t buf[256] = {};
  DWORD n = 256;
  EXPECT_TRUE(GetComputerNameExW(ComputerNamePhysicalNetBIOS, buf, &n));
  return std::wstring(buf, n);
}

bool SameName(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// ---- an account database that answers as Windows does ----

struct FakeAccount {
  std::wstring name;
  // The last part of the account's SID and its identity here: groups refer to it, so a rename
  // leaves memberships as they are. Tests hold on to an account across renames through ByRid for
  // the same reason.
  DWORD rid;
  DWORD flags;
  std::wstring fullName;
};

// An empty user stands for a session with nobody signed in, and then the domain is answered empty
// too. Sessions hold names, not relative ids, so a test that renames an account must change the
// session's user as well.
struct FakeSession {
  DWORD id;
  std::wstring user;
  std::wstring domain;  // empty: this computer
};

// The state behind every fake call. The fakes are plain functions without a context argument, so
// they reach it through g_sam. It can be copied whole, which lets a test damage it for one case
// and put the earlier state back for the next.
struct Sam {
  std::vector<FakeAccount> accounts;
  std::map<std::wstring, std::vector<DWORD>> groups;       // direct members by RID
  // Consulted only when the caller passes LG_INCLUDE_INDIRECT. Membership changes look at the
  // direct groups alone, so a group listed just here answers NERR_GroupNotFound to an add or a
  // delete.
  std::map<std::wstring, std::vector<DWORD>> nestedGroups;  // members through a nested group
  std::vector<FakeSession> sessions;
  DWORD pageSize = 1000;           // entries per NetUserEnum answer
  bool enumStalls = false;         // "more data" with nothing read, as Wine answers a small buffer
  int stalledCalls = 0;
  // Checked before the account is looked up, so NERR_UserNotFound here makes even an existing
  // account unknown to NetUserGetInfo, while the SID lookups still find it.
  DWORD getInfoFailure = 0;        // a status every NetUserGetInfo answers
  DWORD renameStatus = 0;          // a status a rename answers (a name taken meanwhile)
  // A rename or membership change is noted before its outcome is decided, so a refused attempt
  // shows up too. Calls that find no such account to change, or no such group, leave no entry.
  std::vector<std::string> writes;  // every change asked of the system, in order
  // The key is the address handed to the caller and the value owns the block around it. A
  // shared_ptr<void> remembers how to destroy the block it was made from, so one table can hold
  // blocks of different types.
  std::map<void*, std::shared_ptr<void>> netBuffers;
  std::map<void*, std::shared_ptr<void>> wtsBuffers;
  // Counts pointers given to a free call whose table does not hold them: freed twice, never handed
  // out, or given to the free call of the other family.
  int badFrees = 0;
  bool domainByName = true;        // the computer's name gives the account domain's SID
  int sidLookups = 0;

  // Returns a pointer into the vector, valid until accounts is resized or assigned. The first
  // match wins, so tests must keep names distinct without regard to letter case.
  FakeAccount* Find(std::wstring_view name) {
    for (auto& a : accounts) {
      if (SameName(a.name, name)) return &a;
    }
    return nullptr;
  }
  FakeAccount* ByRid(DWORD rid) {
    for (auto& a : accounts) {
      if (a.rid == rid) return &a;
    }
    return nullptr;
  }
  // "COMPUTER\name" of this machine, or a bare name.
  FakeAccount* FindMember(std::wstring_view member) {
    // The split is at the first backslash. "OTHERPC\ann smith" fails on the computer part, and
    // "COMPUTER\ann smith\x" leaves "ann smith\x", which matches no account.
    if (auto slash = member.find(L'\\'); slash != std::wstring_view::npos) {
      if (!SameName(member.substr(0, slash), NetBiosName())) return nullptr;
      member = member.substr(slash + 1);
    }
    return Find(member);
  }
};

// Set by the fixture's SetUp and cleared in TearDown. The fakes use it without a check, so they
// may be called only between the two.
Sam* g_sam = nullptr;

// A buffer that the matching free call must give back; the owner keeps the strings alive.
template <typename T, typename Owner>
LPBYTE Hand(std::map<void*, std::shared_ptr<void>>& table, std::shared_ptr<Owner> owner, T* first) {
  // The table's reference keeps the whole block alive after the fake returns, until the matching
  // free call erases the entry. The pointer may lie in the middle of its block, so the owner has
  // to be passed separately.
  table[first] = owner;
  return reinterpret_cast<LPBYTE>(first);
}

// The entries hold raw pointers into the two string vectors, so all three must live and die
// together. That is why they are handed out as one block.
struct UserInfo20Block {
  std::vector<std::wstring> names, fullNames;
  std::vector<USER_INFO_20> entries;
};

// The resume value is used as an index into accounts. With nine accounts and a page size of 2, the
// calls start at 0, 2, 4, 6 and 8. The first four answer ERROR_MORE_DATA, and the fifth carries
// one entry, sets resume back to 0 and answers success.
NET_API_STATUS NET_API_FUNCTION FakeNetUserEnum(LPCWSTR, DWORD level, DWORD filter, LPBYTE* buf, DWORD, LPDWORD read,
                                                LPDWORD total, PDWORD resume) {
  *buf = nullptr;
  *read = 0;
  *total = static_cast<DWORD>(g_sam->accounts.size());
  // Only level 20 with the normal-account filter is answered. A platform that asked for another
  // level would see the call fail instead of reading a block laid out for a different structure.
  if (level != 20 || filter != FILTER_NORMAL_ACCOUNT) return ERROR_INVALID_LEVEL;
  // A caller that keeps asking gets an empty end after a while instead of hanging the test.
  if (g_sam->enumStalls && ++g_sam->stalledCalls < 100) return ERROR_MORE_DATA;
  const DWORD from = *resume;
  const DWORD to = std::min<DWORD>(from + g_sam->pageSize, static_cast<DWORD>(g_sam->accounts.size()));
  auto block = std::make_shared<UserInfo20Block>();
  // Both vectors need their full room before the loop, because it stores pointers to the
  // characters while they grow. A reallocation would move the strings, and a short string keeps
  // its characters inside itself, so earlier entries would point to freed memory.
  block->names.reserve(to - from);
  block->fullNames.reserve(to - from);
  for (DWORD i = from; i < to; ++i) {
    const auto& a = g_sam->accounts[i];
    block->names.push_back(a.name);
    block->fullNames.push_back(a.fullName);
    USER_INFO_20 e{};
    e.usri20_name = block->names.back().data();
    e.usri20_full_name = block->fullNames.back().data();
    e.usri20_flags = a.flags;
    e.usri20_user_id = a.rid;
    block->entries.push_back(e);
  }
  *read = to - from;
  // An empty page leaves the caller's buffer null and adds nothing to the table, so no free is
  // owed for it.
  if (*read > 0) *buf = Hand(g_sam->netBuffers, block, block->entries.data());
  if (to < g_sam->accounts.size()) {
    *resume = to;
    return ERROR_MORE_DATA;
  }
  *resume = 0;
  return NERR_Success;
}

// One block serves both levels, and the pointer handed out is the address of the member for the
// level asked. The strings are copies, so what the caller holds keeps the state at the time of the
// call, even if the account changes before the buffer is freed.
struct InfoBlock {
  std::wstring name, fullName;
  USER_INFO_1 one{};
  USER_INFO_10 ten{};
};

NET_API_STATUS NET_API_FUNCTION FakeNetUserGetInfo(LPCWSTR, LPCWSTR user, DWORD level, LPBYTE* buf) {
  *buf = nullptr;
  if (g_sam->getInfoFailure != 0) return g_sam->getInfoFailure;
  const FakeAccount* a = g_sam->Find(user);
  if (a == nullptr) return NERR_UserNotFound;
  auto block = std::make_shared<InfoBlock>();
  block->name = a->name;
  block->fullName = a->fullName;
  // Level 1 carries the flags but no full name, and level 10 the full name but no flags. A caller
  // that wants both the state and the full name of an account therefore asks twice and has two
  // buffers to free.
  if (level == 1) {
    block->one.usri1_name = block->name.data();
    block->one.usri1_flags = a->flags;
    block->one.usri1_priv = USER_PRIV_USER;
    *buf = Hand(g_sam->netBuffers, block, &block->one);
  } else if (level == 10) {
    block->ten.usri10_name = block->name.data();
    block->ten.usri10_full_name = block->fullName.data();
    *buf = Hand(g_sam->netBuffers, block, &block->ten);
  } else {
    return ERROR_INVALID_LEVEL;
  }
  return NERR_Success;
}

// Each level changes one thing: 0 the name, 1008 the flags, 1011 the full name. The account is
// found by name first, so an unknown one answers NERR_UserNotFound and leaves no trace in writes.
NET_API_STATUS NET_API_FUNCTION FakeNetUserSetInfo(LPCWSTR, LPCWSTR user, DWORD level, LPBYTE buf, LPDWORD) {
  FakeAccount* a = g_sam->Find(user);
  if (a == nullptr) return NERR_UserNotFound;
  if (level == 0) {
    const wchar_t* to = reinterpret_cast<USER_INFO_0*>(buf)->usri0_name;
    // The attempt is noted before renameStatus or a taken name can refuse it. This lets a test
    // tell a rename the platform held back itself from one it sent and the system refused.
    g_sam->writes.push_back("rename " + Narrow(a->name) + " -> " + Narrow(to));
    if (g_sam->renameStatus != 0) return g_sam->renameStatus;
    // The comparison with the account itself lets a rename that changes only letter case through:
    // Find("ANN.SMITH-2") returns the account being renamed, which does not count as taken.
    if (FakeAccount* other = g_sam->Find(to); other != nullptr && other != a) return NERR_UserExists;
    a->name = to;
  } else if (level == 1008) {
    // The flags are replaced, not merged. A platform that failed to read the present flags and
    // write them back with one bit changed would lose, for example, UF_PASSWD_CANT_CHANGE, and the
    // tests compare the whole value.
    a->flags = reinterpret_cast<USER_INFO_1008*>(buf)->usri1008_flags;
    g_sam->writes.push_back("flags " + Narrow(a->name) + " " + std::to_string(a->flags));
  } else if (level == 1011) {
    a->fullName = reinterpret_cast<USER_INFO_1011*>(buf)->usri1011_full_name;
    g_sam->writes.push_back("full name " + Narrow(a->name) + " = " + Narrow(a->fullName));
  } else {
    return ERROR_INVALID_LEVEL;
  }
  return NERR_Success;
}

struct GroupsBlock {
  std::vector<std::wstring> names;
  std::vector<LOCALGROUP_USERS_INFO_0> entries;
};

// Group names are gathered from the direct groups and, on request, from the nested ones. Each map
// gives them in its key order, the nested ones last, and a group present in both maps would be
// listed twice. An account without groups gets success, a count of 0 and a null buffer.
NET_API_STATUS NET_API_FUNCTION FakeNetUserGetLocalGroups(LPCWSTR, LPCWSTR user, DWORD level, DWORD flags, LPBYTE* buf,
                                                          DWORD, LPDWORD read, LPDWORD total) {
  *buf = nullptr;
  *read = *total = 0;
  const FakeAccount* a = g_sam->Find(user);
  if (a == nullptr) return NERR_UserNotFound;
  if (level != 0) return ERROR_INVALID_LEVEL;
  auto block = std::make_shared<GroupsBlock>();
  auto collect = [&](const std::map<std::wstring, std::vector<DWORD>>& groups) {
    for (const auto& [name, rids] : groups) {
      if (std::find(rids.begin(), rids.end(), a->rid) != rids.end()) block->names.push_back(name);
    }
  };
  collect(g_sam->groups);
  if ((flags & LG_INCLUDE_INDIRECT) != 0) collect(g_sam->nestedGroups);
  block->names.reserve(block->names.size());
  // The pointers are taken only once both collections are finished. No name is added after this,
  // so the strings stay where they are for the life of the block.
  for (auto& n : block->names) block->entries.push_back(LOCALGROUP_USERS_INFO_0{n.data()});
  *read = *total = static_cast<DWORD>(block->entries.size());
  if (*read > 0) *buf = Hand(g_sam->netBuffers, block, block->entries.data());
  return NERR_Success;
}

// Adding and deleting share the checks and their order: level and count, then the group, then the
// member, then whether it is in the group already. One member at a time is accepted, in the level
// 3 form, which names it as text instead of by SID.
NET_API_STATUS ChangeMembers(LPCWSTR group, DWORD level, LPBYTE buf, DWORD count, bool add) {
  if (level != 3 || count != 1) return ERROR_INVALID_LEVEL;
  // The map's own lookup minds letter case, so the group is searched for with SameName. That is
  // how "administrators" reaches a group stored as "Administrators".
  auto it = std::find_if(g_sam->groups.begin(), g_sam->groups.end(), [&](const auto& g) { return SameName(g.first, group); });
  if (it == g_sam->groups.end()) return NERR_GroupNotFound;
  const std::wstring member = reinterpret_cast<LOCALGROUP_MEMBERS_INFO_3*>(buf)->lgrmi3_domainandname;
  g_sam->writes.push_back(std::string(add ? "add " : "delete ") + Narrow(member) + " in " + Narrow(group));
  const FakeAccount* a = g_sam->FindMember(member);
  if (a == nullptr) return ERROR_NO_SUCH_MEMBER;
  auto& rids = it->second;
  const bool member_now = std::find(rids.begin(), rids.end(), a->rid) != rids.end();
  if (add) {
    // This status (1378) and its counterpart for a delete (1377) are outcomes the platform must
    // turn into kAlreadyMember and kNotMember. The list is left alone in both cases, so an id
    // never appears in a group twice through this path.
    if (member_now) return ERROR_MEMBER_IN_ALIAS;
    rids.push_back(a->rid);
  } else {
    if (!member_now) return ERROR_MEMBER_NOT_IN_ALIAS;
    rids.erase(std::find(rids.begin(), rids.end(), a->rid));
  }
  return NERR_Success;
}

NET_API_STATUS NET_API_FUNCTION FakeAddMembers(LPCWSTR, LPCWSTR group, DWORD level, LPBYTE buf, DWORD count) {
  return ChangeMembers(group, level, buf, count, true);
}
NET_API_STATUS NET_API_FUNCTION FakeDelMembers(LPCWSTR, LPCWSTR group, DWORD level, LPBYTE buf, DWORD count) {
  return ChangeMembers(group, level, buf, count, false);
}

// Erasing the entry drops the table's reference and so frees the block. A second free of the same
// address finds no entry and is counted, as is a null pointer. The answer is success either way,
// and the count is checked in TearDown.
NET_API_STATUS NET_API_FUNCTION FakeNetApiBufferFree(LPVOID p) {
  if (g_sam->netBuffers.erase(p) != 1) ++g_sam->badFrees;
  return NERR_Success;
}

struct SessionsBlock {
  std::vector<std::wstring> stations;
  std::vector<WTS_SESSION_INFOW> entries;
};

BOOL WINAPI FakeEnumerateSessions(HANDLE server, DWORD reserved, DWORD version, PWTS_SESSION_INFOW* out, DWORD* count) {
  *out = nullptr;
  *count = 0;
  // Checks the fixed arguments of the real call: the current server, a reserved value of 0 and
  // version 1. Anything else fails through SetLastError, as this family of calls does, not through
  // a returned status.
  if (server != WTS_CURRENT_SERVER_HANDLE || reserved != 0 || version != 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto block = std::make_shared<SessionsBlock>();
  // Room for all station names is taken first because each entry points into this vector while it
  // is still being filled.
  block->stations.reserve(g_sam->sessions.size());
  for (const auto& s : g_sam->sessions) {
    block->stations.push_back(s.id == 0 ? L"Services" : L"Console");
    block->entries.push_back(WTS_SESSION_INFOW{s.id, block->stations.back().data(), WTSActive});
  }
  *count = static_cast<DWORD>(block->entries.size());
  *out = block->entries.data();
  g_sam->wtsBuffers[*out] = block;
  return TRUE;
}

// Answers only the user name and the domain name. For the domain there are three cases: empty when
// nobody is signed in, the computer's name when the session has no domain of its own, and
// otherwise the session's domain, such as CORP. The byte count includes the terminator, and each
// answer is a buffer to be freed with FakeWtsFree.
BOOL WINAPI FakeQuerySession(HANDLE, DWORD id, WTS_INFO_CLASS what, LPWSTR* out, DWORD* bytes) {
  *out = nullptr;
  for (const auto& s : g_sam->sessions) {
    if (s.id != id) continue;
    if (what != WTSUserName && what != WTSDomainName) break;
    // A session without a user has no domain either.
    auto text = std::make_shared<std::wstring>(
        what == WTSUserName ? s.user : s.user.empty() ? L"" : s.domain.empty() ? NetBiosName() : s.domain);
    *out = text->data();
    *bytes = static_cast<DWORD>((text->size() + 1) * sizeof(wchar_t));
    g_sam->wtsBuffers[*out] = text;
    return TRUE;
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return FALSE;
}

// Success is answered even for a session that does not exist, so refusing a bad id is left to the
// platform. The suffix records whether the caller asked to wait: the tests expect plain "logoff
// 1", thus a call that does not wait.
BOOL WINAPI FakeLogoff(HANDLE, DWORD id, BOOL wait) {
  g_sam->writes.push_back("logoff " + std::to_string(id) + (wait ? " waiting" : ""));
  return TRUE;
}

void WINAPI FakeWtsFree(PVOID p) {
  if (g_sam->wtsBuffers.erase(p) != 1) ++g_sam->badFrees;
}

// The machine's account domain, S-1-5-21-1-2-3, by the computer's own name, and its local
// accounts by "COMPUTER\name": S-1-5-21-1-2-3-RID.
constexpr DWORD kDomainParts[] = {SECURITY_NT_NON_UNIQUE, 1, 2, 3};

// Two forms are known: the bare computer name, which gives the domain's SID, and "COMPUTER\name",
// which gives an account's. A bare account name answers ERROR_NONE_MAPPED, so the platform has to
// qualify the names it looks up.
BOOL WINAPI FakeLookupAccountName(LPCWSTR, LPCWSTR name, PSID sid, LPDWORD sidSize, LPWSTR domain, LPDWORD domainLen,
                                  PSID_NAME_USE use) {
  const std::wstring_view n(name);
  const auto slash = n.find(L'\\');
  const bool isDomain = g_sam->domainByName && SameName(n, NetBiosName());
  const FakeAccount* a =
      slash != std::wstring_view::npos && SameName(n.substr(0, slash), NetBiosName()) ? g_sam->Find(n.substr(slash + 1)) : nullptr;
  if (a == nullptr && !isDomain) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  const std::wstring computer = NetBiosName();
  // The first half of the two-step protocol. Sizes passed in are buffer sizes, and on failure both
  // become the sizes needed, terminator counted: a computer name of 7 characters needs a domain
  // buffer of 8. On success the domain length comes back without the terminator, here 7.
  if (*domainLen <= computer.size() || *sidSize < SECURITY_MAX_SID_SIZE) {
    *domainLen = static_cast<DWORD>(computer.size() + 1);
    *sidSize = SECURITY_MAX_SID_SIZE;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  // The domain's SID has four sub-authorities; an account's has the same four and its relative id
  // as a fifth. So the computer's name gives S-1-5-21-1-2-3 and its account with relative id 500
  // gives S-1-5-21-1-2-3-500.
  InitializeSid(sid, &nt, isDomain ? 4 : 5);
  for (int i = 0; i < 4; ++i) *GetSidSubAuthority(sid, i) = kDomainParts[i];
  if (!isDomain) *GetSidSubAuthority(sid, 4) = a->rid;
  *sidSize = GetLengthSid(sid);
  // Copying out of a wide string writes no terminator, so the next line adds it. The size check
  // above made sure there is room for it.
  computer.copy(domain, computer.size());
  domain[computer.size()] = L'\0';
  *domainLen = static_cast<DWORD>(computer.size());
  *use = isDomain ? SidTypeDomain : SidTypeUser;
  return TRUE;
}

// A local account by its SID, with the system's two-step answer: sizes (terminators counted)
// first, then the name.
BOOL WINAPI FakeLookupAccountSid(LPCWSTR, PSID sid, LPWSTR name, LPDWORD nameLen, LPWSTR domain, LPDWORD domainLen,
                                 PSID_NAME_USE use) {
  ++g_sam->sidLookups;
  const FakeAccount* a = nullptr;
  const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  // The order of the tests matters: the SID must be valid before its parts are read, and it must
  // have five sub-authorities before the fifth is used as the relative id. A group's SID such as
  // S-1-5-32-544 has only two and ends up as ERROR_NONE_MAPPED.
  if (IsValidSid(sid) && std::memcmp(GetSidIdentifierAuthority(sid), &nt, sizeof nt) == 0 && *GetSidSubAuthorityCount(sid) == 5 &&
      std::equal(std::begin(kDomainParts), std::end(kDomainParts), GetSidSubAuthority(sid, 0),
                 [](DWORD want, DWORD got) { return want == got; })) {
    // The sub-authorities are contiguous in a SID.
    a = g_sam->ByRid(*GetSidSubAuthority(sid, 4));
  }
  if (a == nullptr) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  const std::wstring computer = NetBiosName();
  // Either buffer being too small fails the call, and both needed sizes are then given together,
  // so the caller can allocate once and ask again. For "Boss" the name size reported is 5, and
  // after success the length is 4.
  if (*nameLen <= a->name.size() || *domainLen <= computer.size()) {
    *nameLen = static_cast<DWORD>(a->name.size() + 1);
    *domainLen = static_cast<DWORD>(computer.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  a->name.copy(name, a->name.size());
  name[a->name.size()] = L'\0';
  *nameLen = static_cast<DWORD>(a->name.size());
  computer.copy(domain, computer.size());
  domain[computer.size()] = L'\0';
  *domainLen = static_cast<DWORD>(computer.size());
  *use = SidTypeUser;
  return TRUE;
}

// The table holds function pointers only. The fakes read g_sam at the moment they are called, so a
// test may change the database after the platform object was made and the next call sees the
// change.
platform::win::AccountApi FakeApi() {
  platform::win::AccountApi api;
  api.NetUserEnum = FakeNetUserEnum;
  api.NetUserGetInfo = FakeNetUserGetInfo;
  api.NetUserSetInfo = FakeNetUserSetInfo;
  api.NetUserGetLocalGroups = FakeNetUserGetLocalGroups;
  api.NetLocalGroupAddMembers = FakeAddMembers;
  api.NetLocalGroupDelMembers = FakeDelMembers;
  api.NetApiBufferFree = FakeNetApiBufferFree;
  api.WTSEnumerateSessionsW = FakeEnumerateSessions;
  api.WTSQuerySessionInformationW = FakeQuerySession;
  api.WTSLogoffSession = FakeLogoff;
  api.WTSFreeMemory = FakeWtsFree;
  api.LookupAccountNameW = FakeLookupAccountName;
  api.LookupAccountSidW = FakeLookupAccountSid;
  return api;
}

// Without UF_ACCOUNTDISABLE this is an enabled account. Tests add or drop that one bit and compare
// the whole value, so any other flag lost on the way makes them fail.
constexpr DWORD kUsual = UF_SCRIPT | UF_NORMAL_ACCOUNT | UF_DONT_EXPIRE_PASSWD;

// A machine as it comes: the built-in Administrator renamed, the guest under a language's own
// name, the other built-in accounts, the agent's service account, and people's accounts with
// odd but legal names; an ordinary account has taken the name "Administrator".
class WindowsAccountRules : public ::testing::Test {
 protected:
  // The steps depend on each other: g_sam must be set before the platform object can call a fake,
  // and the object must exist before it can name the two groups. Those names differ with the
  // system's language, so the group table is keyed by what was answered and not by fixed English
  // names.
  void SetUp() override {
    g_sam = &sam_;
    sam_.accounts = {
        {L"Boss", DOMAIN_USER_RID_ADMIN, kUsual, L"Built-in account for administering the computer"},
        {L"G\u00e4st", DOMAIN_USER_RID_GUEST, kUsual | UF_ACCOUNTDISABLE | UF_PASSWD_NOTREQD, L""},
        {L"DefaultAccount", 503, kUsual | UF_ACCOUNTDISABLE, L""},
        {L"WDAGUtilityAccount", 504, kUsual | UF_ACCOUNTDISABLE, L""},
        {L"ann smith", 1001, kUsual | UF_PASSWD_CANT_CHANGE, L"Smith, Ann (IT)"},
        {L"velkornaccount", 1002, kUsual, L""},
        {L"J\u00f6ns.\u00c4rlig", 1003, kUsual | UF_ACCOUNTDISABLE, L"\u00c4rlig, J\u00f6ns"},
        {L"Administrator", 1004, kUsual, L"not the built-in one"},
        {L"o.brien", 1005, kUsual, L""},
    };
    // The account with relative id 1001 is in this group only through nesting; its direct group is
    // the users group set below. The difference shows whether indirect groups are asked for.
    sam_.nestedGroups = {{L"Remote Desktop Users", {1001}}};
    sam_.sessions = {{0, L""}, {1, L"ann smith"}, {2, L"Boss"}, {3, L"ANN SMITH"}, {4, L"o.brien"}};
    accounts_ = platform::win::NewAccounts(FakeApi());
    // The groups under the names the system gives their well-known SIDs.
    admins_ = accounts_->AdminsGroupName().value();
    users_ = accounts_->UsersGroupName().value();
    sam_.groups = {{Wide(admins_), {DOMAIN_USER_RID_ADMIN, 1002}}, {Wide(users_), {1001, 1003, 1004, 1005}}};
    computer_ = Narrow(NetBiosName());
  }
  void TearDown() override {
    // Every buffer a call received went back, once.
    EXPECT_TRUE(sam_.netBuffers.empty()) << sam_.netBuffers.size() << " network-management buffer(s) not freed";
    // These are expectations and not assertions, so one kind of leak does not hide another and
    // g_sam is cleared in any case.
    EXPECT_TRUE(sam_.wtsBuffers.empty()) << sam_.wtsBuffers.size() << " session buffer(s) not freed";
    EXPECT_EQ(sam_.badFrees, 0);
    g_sam = nullptr;
  }

  Sam sam_;
  std::unique_ptr<platform::IAccounts> accounts_;
  std::string computer_;
  std::string admins_, users_;
};

TEST_F(WindowsAccountRules, ListingHasTheNormalAccountsOnlyInTheSystemsOrderOverEveryPage) {
  // With two entries a page, the first two pages hold only accounts the listing leaves out
  // (relative ids 500, 501, 503 and 504). A listing that took a page without usable names for the
  // end would return nothing.
  for (DWORD page : {1000u, 2u, 1u}) {
    sam_.pageSize = page;
    auto names = accounts_->ListAccounts();
    ASSERT_TRUE(names) << names.error().Message();
    EXPECT_THAT(*names, ElementsAre("ann smith", "J\u00f6ns.\u00c4rlig", "Administrator", "o.brien")) << "page " << page;
  }
}

TEST_F(WindowsAccountRules, AListingThatDoesNotAdvanceFailsInsteadOfLooping) {
  // The fake says "more data" for 99 calls and then answers normally. A listing that kept asking
  // would thus end with a proper list, and the assertion below would catch it.
  sam_.enumStalls = true;
  auto names = accounts_->ListAccounts();
  ASSERT_FALSE(names);
  EXPECT_THAT(names.error().Message(), HasSubstr("NetUserEnum"));
}

TEST_F(WindowsAccountRules, TheBuiltInGuestIsReachedOnlyUnderTheNameGuest) {
  // Only the name changes; the relative id stays 501. It shows that the guest is recognised by id
  // and then let through by name, while the other built-in accounts stay out whatever they are
  // called.
  sam_.Find(L"G\u00e4st")->name = L"Guest";
  auto names = accounts_->ListAccounts();
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_THAT(*names, ElementsAre("Guest", "ann smith", "J\u00f6ns.\u00c4rlig", "Administrator", "o.brien"));
  auto guest = accounts_->GetAccount("guest");
  ASSERT_TRUE(guest) << guest.error().Message();
  ASSERT_TRUE(guest->has_value());
  EXPECT_EQ((*guest)->name, "Guest");
  EXPECT_TRUE((*guest)->disabled);
}

// Every call that takes a name refuses the accounts the listing leaves out, found by their
// relative id whatever they are called and in any letter case, and asks the system for no
// change.
TEST_F(WindowsAccountRules, SystemAccountsAreRefusedByEveryCallAndNothingIsChanged) {
  using Call = std::function<core::Status(platform::IAccounts&, const std::string&)>;
  // Each entry reduces its call to a status, so calls with different results fit one table. The
  // other arguments are chosen to be acceptable: "o.brien" is an ordinary account and both groups
  // exist, so the name under test is what has to cause the refusal.
  const std::vector<std::pair<std::string, Call>> calls = {
      {"GetAccount", [](auto& a, const auto& n) -> core::Status {
         auto r = a.GetAccount(n);
         if (!r) return core::Fail(r.error());
         return core::Ok();
       }},
      {"SetAccountDisabled", [](auto& a, const auto& n) { return a.SetAccountDisabled(n, true); }},
      {"enable", [](auto& a, const auto& n) { return a.SetAccountDisabled(n, false); }},
      {"SetFullName", [](auto& a, const auto& n) { return a.SetFullName(n, "x"); }},
      {"RenameAccount from", [](auto& a, const auto& n) -> core::Status {
         auto r = a.RenameAccount(n, "fresh");
         if (!r) return core::Fail(r.error());
         return core::Ok();
       }},
      {"RenameAccount onto", [](auto& a, const auto& n) -> core::Status {
         auto r = a.RenameAccount("o.brien", n);
         if (!r) return core::Fail(r.error());
         return core::Ok();
       }},
      {"LocalGroupsOf", [](auto& a, const auto& n) -> core::Status {
         auto r = a.LocalGroupsOf(n);
         if (!r) return core::Fail(r.error());
         return core::Ok();
       }},
      {"AddGroupMember", [this](auto& a, const auto& n) -> core::Status {
         auto r = a.AddGroupMember(users_, n);
         if (!r) return core::Fail(r.error());
         return core::Ok();
       }},
      {"AddGroupMember qualified", [this](auto& a, const auto& n) -> core::Status {
         auto r = a.AddGroupMember(admins_, computer_ + "\\" + n);
         if (!r) return core::Fail(r.error());
         return core::Ok();
       }},
      {"DeleteGroupMember", [this](auto& a, const auto& n) -> core::Status {
         auto r = a.DeleteGroupMember(admins_, n);
         if (!r) return core::Fail(r.error());
         return core::Ok();
       }},
      {"EndSession", [](auto& a, const auto& n) { return a.EndSession(platform::AccountSession{"2", n}); }},
  };
  // A failed ASSERT inside a lambda leaves only the lambda, so the test goes on and still checks
  // that nothing was written. The error kind is compared as well, because a call could also fail
  // for an unrelated reason, such as a session of someone else.
  auto refusedEverywhere = [&](const std::vector<std::string>& names) {
    for (const auto& name : names) {
      for (const auto& [what, call] : calls) {
        auto st = call(*accounts_, name);
        ASSERT_FALSE(st) << what << " reached " << name;
        EXPECT_TRUE(core::Is(st.error(), platform::kErrSystemAccount)) << what << " " << name << ": " << st.error().Message();
      }
    }
  };
  refusedEverywhere({"Boss", "BOSS", "boss", "G\u00e4st", "G\u00c4ST", "defaultaccount", "WDAGUtilityAccount",
                     "velkornaccount", "VelkornAccount"});
  // The built-in Administrator under its usual name, the ordinary account renamed away.
  sam_.ByRid(1004)->name = L"Admin.Local";
  sam_.ByRid(DOMAIN_USER_RID_ADMIN)->name = L"Administrator";
  // Entry 2 is the built-in Administrator's session, the one the EndSession row names. Its user is
  // stored as text and has to follow the rename by hand.
  sam_.sessions[2].user = L"Administrator";
  refusedEverywhere({"Administrator", "ADMINISTRATOR", "administrator"});
  EXPECT_THAT(sam_.writes, ElementsAre()) << "a system account was changed";
}

// The built-in Administrator is found by its SID (the account domain's SID followed by 500)
// under whatever name it has, an ordinary account called "Administrator" notwithstanding, and
// read and changed through its own two calls only: every call of the sync still refuses its
// name in any letter case.
TEST_F(WindowsAccountRules, TheBuiltInAdministratorIsReachedByItsSidAndOnlyThroughItsOwnCalls) {
  struct Case {
    std::wstring name;
    std::vector<std::string> spellings;
  };
  const std::vector<Case> cases = {
      {L"Boss", {"Boss", "BOSS"}},
      {L"J\u00e4rjestelm\u00e4nvalvoja", {"J\u00e4rjestelm\u00e4nvalvoja", "J\u00c4RJESTELM\u00c4NVALVOJA"}},
      {L"Administrator", {"Administrator", "ADMINISTRATOR", "administrator"}},
  };
  for (const auto& c : cases) {
    const std::string name = Narrow(c.name);
    SCOPED_TRACE(name);
    // The ordinary account gives the usual name up before the built-in one takes it.
    if (c.name == L"Administrator") sam_.ByRid(1004)->name = L"Admin.Local";
    sam_.ByRid(DOMAIN_USER_RID_ADMIN)->name = c.name;
    // Starts the count anew, because each case expects exactly two writes of its own further down.
    sam_.writes.clear();

    auto got = accounts_->BuiltinAdministrator();
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->name, name);
    EXPECT_EQ((*got)->fullName, "Built-in account for administering the computer");
    EXPECT_FALSE((*got)->disabled);

    // Three changes follow but two writes are expected. Disabling sets the bit, disabling again
    // finds it set and writes nothing, and enabling clears it, which brings the flags back to
    // kUsual for the next case.
    ASSERT_TRUE(accounts_->SetBuiltinAdministratorDisabled(true));
    EXPECT_EQ(sam_.ByRid(DOMAIN_USER_RID_ADMIN)->flags, kUsual | UF_ACCOUNTDISABLE);
    EXPECT_TRUE(accounts_->BuiltinAdministrator().value()->disabled);
    ASSERT_TRUE(accounts_->SetBuiltinAdministratorDisabled(true)) << "disabling it again";
    ASSERT_TRUE(accounts_->SetBuiltinAdministratorDisabled(false));
    EXPECT_EQ(sam_.ByRid(DOMAIN_USER_RID_ADMIN)->flags, kUsual);
    EXPECT_THAT(sam_.writes, ElementsAre("flags " + name + " " + std::to_string(kUsual | UF_ACCOUNTDISABLE),
                                         "flags " + name + " " + std::to_string(kUsual)))
        << "only the disabled flag changes, and a state already in place is not written again";

    for (const auto& spelling : c.spellings) {
      // The results are gathered first and judged in one loop, so every call is made even when an
      // earlier one wrongly succeeds. The final count of 2 then shows whether any of them reached
      // the system.
      std::vector<std::pair<std::string, core::Status>> results;
      auto read = accounts_->GetAccount(spelling);
      results.emplace_back("GetAccount", read ? core::Ok() : core::Status(core::Fail(read.error())));
      results.emplace_back("SetAccountDisabled", accounts_->SetAccountDisabled(spelling, true));
      auto from = accounts_->RenameAccount(spelling, "fresh");
      results.emplace_back("RenameAccount from", from ? core::Ok() : core::Status(core::Fail(from.error())));
      auto onto = accounts_->RenameAccount("o.brien", spelling);
      results.emplace_back("RenameAccount onto", onto ? core::Ok() : core::Status(core::Fail(onto.error())));
      for (const auto& [what, st] : results) {
        ASSERT_FALSE(st) << what << " reached " << spelling;
        EXPECT_TRUE(core::Is(st.error(), platform::kErrSystemAccount)) << what << " " << spelling << ": " << st.error().Message();
      }
    }
    EXPECT_EQ(sam_.writes.size(), 2u) << "the sync's calls changed the built-in Administrator";
    EXPECT_THAT(accounts_->ListAccounts().value(), ::testing::Not(::testing::Contains(name)));
  }
}

// A missing account and a failed lookup are told apart on reading: the first is a success with an
// empty value, the other two are errors. Disabling fails in all three cases, since there is no
// account to change, and nothing is written.
TEST_F(WindowsAccountRules, TheBuiltInAdministratorMissingOrUnknownToTheAccountDatabase) {
  struct Case {
    const char* what;
    std::function<void(Sam&)> setUp;
    const char* failure;  // nullptr: none is found, without a failure
  };
  const std::vector<Case> cases = {
      {"no account has relative id 500",
       [](Sam& sam) {
         sam.accounts.erase(std::find_if(sam.accounts.begin(), sam.accounts.end(),
                                         [](const FakeAccount& a) { return a.rid == DOMAIN_USER_RID_ADMIN; }));
       },
       nullptr},
      // Its SID names an account that NetUserGetInfo does not know (as under Wine).
      {"the name its SID gives is unknown", [](Sam& sam) { sam.getInfoFailure = NERR_UserNotFound; }, "(code 2221)"},
      {"the computer's name gives no account domain", [](Sam& sam) { sam.domainByName = false; }, "LookupAccountNameW"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The copy is taken before the case damages the state and put back at the end of the round, so
    // the three failures do not add up. The platform object stays the same, because g_sam points
    // to sam_ itself.
    Sam fresh = sam_;
    c.setUp(sam_);
    auto got = accounts_->BuiltinAdministrator();
    auto set = accounts_->SetBuiltinAdministratorDisabled(true);
    ASSERT_FALSE(set);
    if (c.failure == nullptr) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_FALSE(got->has_value());
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), HasSubstr(c.failure));
      EXPECT_THAT(set.error().Message(), HasSubstr(c.failure));
    }
    EXPECT_THAT(sam_.writes, ElementsAre());
    sam_ = fresh;
  }
}

TEST_F(WindowsAccountRules, AccountsAreReadWithTheSystemsSpellingFullNameAndState) {
  struct Case {
    std::string asked;
    std::optional<platform::AccountDetails> want;
  };
  // An unknown name and the empty name are answers, not failures: the call succeeds and holds no
  // account. The names asked for differ in letter case from the stored ones, and the stored
  // spelling must come back.
  const std::vector<Case> cases = {
      {"ANN SMITH", platform::AccountDetails{"ann smith", "Smith, Ann (IT)", false}},
      {"j\u00f6ns.\u00e4rlig", platform::AccountDetails{"J\u00f6ns.\u00c4rlig", "\u00c4rlig, J\u00f6ns", true}},
      {"administrator", platform::AccountDetails{"Administrator", "not the built-in one", false}},
      {"nobody", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = accounts_->GetAccount(c.asked);
    ASSERT_TRUE(got) << c.asked << ": " << got.error().Message();
    ASSERT_EQ(got->has_value(), c.want.has_value()) << c.asked;
    if (!c.want) continue;
    EXPECT_EQ((*got)->name, c.want->name);
    EXPECT_EQ((*got)->fullName, c.want->fullName);
    EXPECT_EQ((*got)->disabled, c.want->disabled) << c.asked;
  }
  // The explicit length of 9 keeps the null character inside the string; passed on as a plain C
  // string, the name would shrink to "ann" and could match a different account. The byte 0xff
  // cannot occur in UTF-8, so the second name has no faithful wide form.
  for (std::string bad : {std::string("ann\0smith", 9), std::string("ann\xffsmith")}) {
    EXPECT_FALSE(accounts_->GetAccount(bad)) << "a name the system cannot be given unchanged was looked up";
  }
}

TEST_F(WindowsAccountRules, FailuresNameTheCallAndKeepItsCode) {
  sam_.getInfoFailure = ERROR_ACCESS_DENIED;
  auto got = accounts_->GetAccount("ann smith");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("NetUserGetInfo"));
  EXPECT_THAT(got.error().Message(), HasSubstr("(code 5)"));
  // The forced failure has to be lifted before the second half, so that the member can be looked
  // up and the call gets as far as the unknown group. NERR_GroupNotFound is the 2220 expected
  // below.
  sam_.getInfoFailure = 0;
  auto add = accounts_->AddGroupMember("No Such Group", "ann smith");
  ASSERT_FALSE(add);
  EXPECT_THAT(add.error().Message(), HasSubstr("NetLocalGroupAddMembers"));
  EXPECT_THAT(add.error().Message(), HasSubstr("(code 2220)"));
}

TEST_F(WindowsAccountRules, DisablingAndEnablingChangeOnlyTheDisabledFlag) {
  // This account carries one flag beyond the usual set. Writing a fixed set of flags instead of
  // the account's own would pass for most accounts but lose this one here.
  const DWORD flags = kUsual | UF_PASSWD_CANT_CHANGE;
  ASSERT_TRUE(accounts_->SetAccountDisabled("Ann Smith", true));
  EXPECT_EQ(sam_.Find(L"ann smith")->flags, flags | UF_ACCOUNTDISABLE);
  EXPECT_TRUE(accounts_->GetAccount("ann smith").value()->disabled);
  ASSERT_TRUE(accounts_->SetAccountDisabled("ann smith", true)) << "disabling a disabled account";
  ASSERT_TRUE(accounts_->SetAccountDisabled("ann smith", false));
  EXPECT_EQ(sam_.Find(L"ann smith")->flags, flags);
  EXPECT_THAT(sam_.writes, ElementsAre("flags ann smith " + std::to_string(flags | UF_ACCOUNTDISABLE),
                                       "flags ann smith " + std::to_string(flags)))
      << "a state already in place was written again";
  // For a change, an unknown name is a failure, whereas GetAccount answers the same name with
  // success and no account.
  EXPECT_FALSE(accounts_->SetAccountDisabled("nobody", true));
}

TEST_F(WindowsAccountRules, FullNamesWithCommasAndNonAsciiAreWrittenAsGiven) {
  const std::string full = "\u00c5str\u00f6m, Bj\u00f6rn \"Bj\u00f8rn\" (R&D)";
  ASSERT_TRUE(accounts_->SetFullName("o.brien", full));
  EXPECT_EQ(accounts_->GetAccount("o.brien").value()->fullName, full);
  ASSERT_TRUE(accounts_->SetFullName("o.brien", ""));
  EXPECT_EQ(accounts_->GetAccount("o.brien").value()->fullName, "");
  // The length of 3 keeps the null character in the name. It must be refused before the system is
  // asked: the count below stays at the two writes made by the earlier calls, one of which cleared
  // the name with an empty string.
  EXPECT_FALSE(accounts_->SetFullName("o.brien", std::string("a\0b", 3)));
  EXPECT_EQ(sam_.writes.size(), 2u);
}

TEST_F(WindowsAccountRules, RenamesMoveTheAccountAndReportATakenName) {
  auto r = accounts_->RenameAccount("ann smith", "Ann.Smith-2");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, RenameResult::kRenamed);
  EXPECT_EQ(sam_.ByRid(1001)->name, L"Ann.Smith-2");
  // Only the letter case changes: the same account, so not taken.
  r = accounts_->RenameAccount("ann.smith-2", "ANN.SMITH-2");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, RenameResult::kRenamed);
  EXPECT_EQ(sam_.ByRid(1001)->name, L"ANN.SMITH-2");

  // The fake notes a rename before it refuses it, so an unchanged count proves that the platform
  // saw the taken name by itself and did not send the request.
  const std::size_t before = sam_.writes.size();
  r = accounts_->RenameAccount("ANN.SMITH-2", "O.BRIEN");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, RenameResult::kNameTaken);
  EXPECT_EQ(sam_.writes.size(), before) << "a rename onto a taken name was tried";

  // Taken between the look and the change: the system's answer counts.
  sam_.renameStatus = NERR_UserExists;
  // The name is free when the platform looks, and the forced NERR_UserExists comes back from the
  // change itself. It must become the same kNameTaken result, while NERR_BadUsername just below
  // stays an error with its code 2202.
  r = accounts_->RenameAccount("ANN.SMITH-2", "free name");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, RenameResult::kNameTaken);
  sam_.renameStatus = NERR_BadUsername;
  r = accounts_->RenameAccount("ANN.SMITH-2", "bad*name");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("(code 2202)"));

  sam_.renameStatus = 0;
  EXPECT_FALSE(accounts_->RenameAccount("nobody", "x"));
  // The service account's name stays free for it even while that account is missing.
  sam_.accounts.erase(std::find_if(sam_.accounts.begin(), sam_.accounts.end(), [](auto& a) { return a.rid == 1002; }));
  // No account has this name any more, so neither a relative id nor a taken name can cause the
  // refusal. It has to come from the reserved name itself, compared without regard to letter case.
  auto onto = accounts_->RenameAccount("o.brien", "VELKORNACCOUNT");
  ASSERT_FALSE(onto);
  EXPECT_TRUE(core::Is(onto.error(), platform::kErrSystemAccount));
  EXPECT_EQ(sam_.ByRid(1005)->name, L"o.brien");
}

TEST_F(WindowsAccountRules, MembershipChangesReportTheirOutcomeForBothMemberForms) {
  const std::string qualified = computer_ + "\\ANN SMITH";
  std::string lowerAdmins = admins_;
  std::transform(lowerAdmins.begin(), lowerAdmins.end(), lowerAdmins.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  struct Step {
    bool add;
    std::string group, member;
    MemberChange want;
  };
  // The order matters, as each step starts from the membership the one before left. The account is
  // added, found there twice, removed and then found missing. The last step needs no preparation,
  // because SetUp already puts relative id 1001 in the users group.
  const std::vector<Step> steps = {
      {true, admins_, qualified, MemberChange::kChanged},
      {true, admins_, qualified, MemberChange::kAlreadyMember},
      {true, lowerAdmins, "ann smith", MemberChange::kAlreadyMember},
      {false, admins_, "Ann Smith", MemberChange::kChanged},
      {false, admins_, qualified, MemberChange::kNotMember},
      {true, users_, ".\\ann smith", MemberChange::kAlreadyMember},
  };
  for (const auto& s : steps) {
    auto got = s.add ? accounts_->AddGroupMember(s.group, s.member) : accounts_->DeleteGroupMember(s.group, s.member);
    ASSERT_TRUE(got) << s.member << ": " << got.error().Message();
    EXPECT_EQ(*got, s.want) << (s.add ? "add " : "delete ") << s.member;
  }
  // The system always gets this machine's name with the account as the system spells it.
  for (const auto& w : sam_.writes) EXPECT_THAT(w, HasSubstr(computer_ + "\\ann smith in ")) << w;

  // An account of another machine or domain is never made a member.
  for (const std::string& other : std::vector<std::string>{"OTHERPC\\ann smith", "\\ann smith", computer_ + "\\ann smith\\x"}) {
    const std::size_t before = sam_.writes.size();
    // Three malformed or foreign members: another computer's name, an empty computer part, and a
    // second backslash after a correct one. The unchanged count shows they are refused before
    // NetLocalGroupAddMembers is called.
    EXPECT_FALSE(accounts_->AddGroupMember(admins_, other)) << other;
    EXPECT_EQ(sam_.writes.size(), before) << other;
  }
}

TEST_F(WindowsAccountRules, LocalGroupsIncludeThoseReachedThroughNestedGroups) {
  auto groups = accounts_->LocalGroupsOf("ANN SMITH");
  ASSERT_TRUE(groups) << groups.error().Message();
  // The first name comes from the direct groups and the second from the nested ones, so both being
  // there shows that the platform passes LG_INCLUDE_INDIRECT. Their order is not part of what is
  // promised.
  EXPECT_THAT(*groups, ::testing::UnorderedElementsAre(users_, "Remote Desktop Users"));
  groups = accounts_->LocalGroupsOf("o.brien");
  ASSERT_TRUE(groups) << groups.error().Message();
  EXPECT_THAT(*groups, ElementsAre(users_));
  EXPECT_FALSE(accounts_->LocalGroupsOf("nobody"));
}

TEST_F(WindowsAccountRules, SessionsAreListedAndEndedOnlyForTheirOwnUser) {
  // A domain's user of a local account's name is not that account.
  sam_.sessions.push_back({5, L"ann smith", L"CORP"});
  auto sessions = accounts_->ListSessions();
  ASSERT_TRUE(sessions) << sessions.error().Message();
  std::vector<std::pair<std::string, std::string>> got;
  // Session 5 belongs to CORP and is listed with an empty user name, so a caller comparing names
  // cannot mistake it for the local account. It stays in the list all the same.
  for (const auto& s : *sessions) got.emplace_back(s.id, s.userName);
  EXPECT_THAT(got, ElementsAre(std::pair<std::string, std::string>{"0", ""}, std::pair<std::string, std::string>{"1", "ann smith"},
                               std::pair<std::string, std::string>{"2", "Boss"},
                               std::pair<std::string, std::string>{"3", "ANN SMITH"},
                               std::pair<std::string, std::string>{"4", "o.brien"},
                               std::pair<std::string, std::string>{"5", ""}));

  ASSERT_TRUE(accounts_->EndSession({"1", "ann smith"}));
  ASSERT_TRUE(accounts_->EndSession({"3", "ann smith"})) << "the session's user in another letter case";
  // Session 4 went to someone else since it was listed.
  sam_.sessions[4].user = L"ann smith";
  // The session's user is read again at the moment of ending it. The id is still valid but now
  // belongs to another user, so ending it on the strength of the old listing would sign out the
  // wrong person.
  auto moved = accounts_->EndSession({"4", "o.brien"});
  EXPECT_FALSE(moved);
  // The ids cover no number at all, a sign, trailing characters, a value beyond 32 bits and a
  // session that does not exist. The first pair is a real session without a user, and the last is
  // a real one whose user belongs to a domain.
  for (const platform::AccountSession& bad : std::vector<platform::AccountSession>{
           {"0", ""}, {"", "ann smith"}, {"-1", "ann smith"}, {"1x", "ann smith"}, {"99999999999", "ann smith"}, {"7", "ann smith"},
           {"5", "ann smith"}}) {
    EXPECT_FALSE(accounts_->EndSession(bad)) << "session '" << bad.id << "' of '" << bad.userName << "'";
  }
  EXPECT_THAT(sam_.writes, ElementsAre("logoff 1", "logoff 3"));
}

// ---- the system's own calls, under Wine ----

// Accounts made in this process with NetUserAdd and removed whatever the test does.
class WindowsAccountsUnderWine : public ::testing::Test {
 protected:
  static constexpr const wchar_t* kMade[] = {L"ann smith", L"J\u00f6ns.\u00c4rlig", L"o.brien"};

  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs. It finds made_
    // empty and deletes nothing.
    if (!platform::win::RunningUnderWine()) {
      GTEST_SKIP() << "expectations measured under Wine; on Windows these calls would change the machine's accounts";
    }
    auto api = platform::win::LoadAccountApi();
    ASSERT_TRUE(api) << api.error().Message();
    accounts_ = platform::win::NewAccounts(*api);
    for (const wchar_t* name : kMade) {
      USER_INFO_2 info{};
      info.usri2_name = const_cast<wchar_t*>(name);
      info.usri2_password = const_cast<wchar_t*>(L"Correct-Horse-7");
      info.usri2_priv = USER_PRIV_USER;
      info.usri2_flags = UF_SCRIPT | UF_DONT_EXPIRE_PASSWD;
      info.usri2_full_name = const_cast<wchar_t*>(L"\u00c5str\u00f6m, Bj\u00f6rn");
      info.usri2_acct_expires = TIMEQ_FOREVER;
      info.usri2_max_storage = USER_MAXSTORAGE_UNLIMITED;
      DWORD parmErr = 0;
      ASSERT_EQ(NetUserAdd(nullptr, 2, reinterpret_cast<LPBYTE>(&info), &parmErr), NERR_Success) << Narrow(name);
      // A name is noted only after its account was made. If a later one fails and the assertion
      // ends SetUp, TearDown removes exactly those that exist.
      made_.push_back(name);
    }
    wchar_t me[256] = {};
    DWORD n = 256;
    // Unlike the computer name call above, this one counts the terminator in n. The name is
    // therefore taken from the buffer up to its terminator, not by length.
    ASSERT_TRUE(GetUserNameW(me, &n));
    self_ = Narrow(me);
  }
  void TearDown() override {
    // An expectation, so that one failed deletion does not leave the remaining accounts behind in
    // the prefix, where the next SetUp would be unable to add them again.
    for (const auto& name : made_) EXPECT_EQ(NetUserDel(nullptr, name.c_str()), NERR_Success) << Narrow(name);
  }

  std::unique_ptr<platform::IAccounts> accounts_;
  std::vector<std::wstring> made_;
  std::string self_;  // the account Wine signs this prefix in with
};

TEST_F(WindowsAccountsUnderWine, MadeAccountsExistButHaveNoSidSoNothingReachesThem) {
  for (const auto& name : made_) {
    // They are there for the network-management calls of this process ...
    LPBYTE buf = nullptr;
    ASSERT_EQ(NetUserGetInfo(nullptr, name.c_str(), 1, &buf), NERR_Success) << Narrow(name);
    NetApiBufferFree(buf);
    // ... but Wine knows no SID for them (LookupAccountNameW answers 1332), and an account that
    // cannot be told from a built-in one is never read or changed. The changes fail before
    // NetUserSetInfo, which Wine 8 lacks (calling it ends the process).
    const std::string n = Narrow(name);
    // All six calls must stop at the same place, the lookup of the SID, which comes before any
    // reading or changing. The call name and code 1332 (ERROR_NONE_MAPPED) are both checked so
    // that a failure further on does not pass for this one.
    std::vector<std::pair<std::string, core::Status>> results;
    auto got = accounts_->GetAccount(n);
    results.emplace_back("GetAccount", got ? core::Ok() : core::Status(core::Fail(got.error())));
    results.emplace_back("SetAccountDisabled", accounts_->SetAccountDisabled(n, true));
    results.emplace_back("SetFullName", accounts_->SetFullName(n, "x"));
    auto renamed = accounts_->RenameAccount(n, "renamed");
    results.emplace_back("RenameAccount", renamed ? core::Ok() : core::Status(core::Fail(renamed.error())));
    auto groups = accounts_->LocalGroupsOf(n);
    results.emplace_back("LocalGroupsOf", groups ? core::Ok() : core::Status(core::Fail(groups.error())));
    auto added = accounts_->AddGroupMember(accounts_->AdminsGroupName().value(), n);
    results.emplace_back("AddGroupMember", added ? core::Ok() : core::Status(core::Fail(added.error())));
    for (const auto& [what, st] : results) {
      ASSERT_FALSE(st) << what << " reached " << n << ", an account without a SID";
      EXPECT_THAT(st.error().Message(), HasSubstr("LookupAccountNameW")) << what;
      EXPECT_THAT(st.error().Message(), HasSubstr("(code 1332)")) << what;
    }
  }
}

TEST_F(WindowsAccountsUnderWine, TheServiceAccountEnrolmentMakesIsOutOfReachByName) {
  auto made = platform::EnsureServiceAccount(platform::win::kServiceAccountName);
  ASSERT_TRUE(made) << made.error().Message();
  // It must be newly made, not found there, because the next step hands it to TearDown for
  // deletion.
  ASSERT_TRUE(made->created);
  made_.push_back(Wide(std::string(platform::win::kServiceAccountName)));
  // Wine gives it no SID either; its name alone keeps it out of reach.
  const std::string name(platform::win::kServiceAccountName);
  auto got = accounts_->GetAccount(name);
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), platform::kErrSystemAccount)) << got.error().Message();
  // All three statuses are made before the loop looks at the first. The session call names session
  // 1, which Wine would report as the prefix's account, so the refusal has to come from the name
  // given and not from comparing users.
  for (auto st : {accounts_->SetAccountDisabled(name, true), accounts_->SetFullName(name, "x"),
                  accounts_->EndSession({"1", name})}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(core::Is(st.error(), platform::kErrSystemAccount)) << st.error().Message();
  }
  // The source is an existing, ordinary account, which leaves the new name as the reason for the
  // refusal.
  auto onto = accounts_->RenameAccount(self_, name);
  ASSERT_FALSE(onto);
  EXPECT_TRUE(core::Is(onto.error(), platform::kErrSystemAccount)) << onto.error().Message();
  EXPECT_THAT(accounts_->ListAccounts().value(), ::testing::Not(::testing::Contains(name)));
}

TEST_F(WindowsAccountsUnderWine, TheListingAndReadsShowThePrefixsOwnAccount) {
  // Wine's NetUserEnum lists only the account the prefix runs as (relative id 1000), never
  // the ones NetUserAdd made.
  auto names = accounts_->ListAccounts();
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_THAT(*names, ElementsAre(self_));

  auto me = accounts_->GetAccount(self_);
  ASSERT_TRUE(me) << me.error().Message();
  ASSERT_TRUE(me->has_value());
  EXPECT_EQ((*me)->name, self_);
  EXPECT_FALSE((*me)->disabled);
  EXPECT_EQ((*me)->fullName, "") << "Wine keeps no full names";

  auto nobody = accounts_->GetAccount("nobody-made-this");
  ASSERT_TRUE(nobody) << nobody.error().Message();
  EXPECT_FALSE(nobody->has_value());
  // Wine compares account names with their letter case (Windows does not): the upper-cased
  // name of the prefix's account is no account there.
  std::string upper = self_;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // A name without lower-case letters equals its upper-cased form and does exist, so the check
  // would be meaningless for it and is left out.
  if (upper != self_) {
    EXPECT_FALSE(accounts_->GetAccount(upper).value().has_value());
  }
}

TEST_F(WindowsAccountsUnderWine, ChangesToThePrefixsAccountReachNetUserSetInfoWhichWineLacks) {
  // Wine 8 has no NetUserSetInfo (its stub ends the process); the platform answers "not
  // implemented" there, after every check before the call has passed.
  std::vector<std::pair<std::string, core::Status>> results;
  results.emplace_back("disable", accounts_->SetAccountDisabled(self_, true));
  results.emplace_back("full name", accounts_->SetFullName(self_, "\u00c5str\u00f6m, Bj\u00f6rn"));
  auto renamed = accounts_->RenameAccount(self_, "J\u00f6ns.\u00c4rlig 2");
  results.emplace_back("rename", renamed ? core::Ok() : core::Status(core::Fail(renamed.error())));
  for (const auto& [what, st] : results) {
    // Code 120 is ERROR_CALL_NOT_IMPLEMENTED. Together with the call's name it shows how far each
    // change got: name check, SID and present state were all accepted, and only the write itself
    // was missing.
    ASSERT_FALSE(st) << what;
    EXPECT_THAT(st.error().Message(), HasSubstr("NetUserSetInfo")) << what;
    EXPECT_THAT(st.error().Message(), HasSubstr("(code 120)")) << what;
  }
  // Enabling an enabled account asks nothing of the system.
  EXPECT_TRUE(accounts_->SetAccountDisabled(self_, false));
}

TEST_F(WindowsAccountsUnderWine, TheBuiltInAdministratorIsNamedByItsSidButWineKeepsNoAccountForIt) {
  // Wine gives the computer's name the account domain's SID and names that SID followed by 500
  // "Administrator", as Windows does, but its NetUserGetInfo knows no such account (2221, where
  // Windows answers with the account): both calls of the built-in Administrator fail here,
  // naming the name its SID gave and the code, and nothing is changed.
  auto got = accounts_->BuiltinAdministrator();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("NetUserGetInfo Administrator"));
  EXPECT_THAT(got.error().Message(), HasSubstr("(code 2221)"));
  // Even a request to enable fails, because the present state has to be read before it can be
  // compared with the one asked for.
  auto set = accounts_->SetBuiltinAdministratorDisabled(false);
  ASSERT_FALSE(set);
  EXPECT_THAT(set.error().Message(), HasSubstr("(code 2221)"));
  // For the same reason its usual name is no account at all for the sync's calls under Wine
  // (on Windows they refuse it as a system account, as the table above shows).
  auto byName = accounts_->GetAccount("Administrator");
  ASSERT_TRUE(byName) << byName.error().Message();
  EXPECT_FALSE(byName->has_value());
}

TEST_F(WindowsAccountsUnderWine, GroupNamesAreThoseOfTheWellKnownSids) {
  struct Case {
    std::string name;
    const char* sid;
  };
  // In these well-known SIDs 32 is the built-in domain, 544 its administrators and 545 its users.
  // They are the same on every machine, while the names beside them depend on the language, so the
  // names are looked up and compared by SID.
  const std::vector<Case> cases = {{accounts_->AdminsGroupName().value(), "S-1-5-32-544"},
                                   {accounts_->UsersGroupName().value(), "S-1-5-32-545"}};
  for (const auto& c : cases) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    wchar_t domain[256];
    DWORD domainLen = 256;
    SID_NAME_USE use;
    ASSERT_TRUE(LookupAccountNameW(nullptr, Wide(c.name).c_str(), sid, &sidSize, domain, &domainLen, &use)) << c.name;
    PSID want = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(Wide(c.sid).c_str(), &want));
    // An expectation rather than an assertion, so a mismatch still reaches the LocalFree below,
    // which gives back the memory ConvertStringSidToSidW allocated.
    EXPECT_TRUE(EqualSid(sid, want)) << c.name << " is not " << c.sid;
    LocalFree(want);
    EXPECT_EQ(use, SidTypeAlias) << c.name;
  }
  // Wine puts its own account in the administrators group, whatever nesting.
  auto groups = accounts_->LocalGroupsOf(self_);
  ASSERT_TRUE(groups) << groups.error().Message();
  EXPECT_THAT(*groups, ::testing::Contains(cases[0].name));
}

TEST_F(WindowsAccountsUnderWine, TheComputerNameIsTheMachinePartOfLocalAccounts) {
  auto computer = accounts_->ComputerName();
  ASSERT_TRUE(computer) << computer.error().Message();
  ASSERT_FALSE(computer->empty());
  // A NetBIOS name has at most 15 characters, so the host name is cut before comparing:
  // "workstation-upstairs" would become "workstation-ups". Letter case is left out of the
  // comparison because the two names may differ in it.
  EXPECT_TRUE(platform::SameAccountName(*computer, platform::HostName().substr(0, 15)));
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof sid;
  wchar_t domain[256];
  DWORD domainLen = 256;
  SID_NAME_USE use;
  // The name is put together the way the platform does for a member. A user SID in answer shows
  // that the computer's name is accepted as the qualifier of a local account.
  ASSERT_TRUE(LookupAccountNameW(nullptr, Wide(*computer + "\\" + self_).c_str(), sid, &sidSize, domain, &domainLen, &use));
  EXPECT_EQ(use, SidTypeUser);
  // Wine's NetLocalGroupAddMembers answers success and changes nothing, so adding the same
  // member twice is "changed" twice here (Windows answers 1378 the second time, which the
  // table above shows becoming kAlreadyMember).
  for (int i = 0; i < 2; ++i) {
    auto added = accounts_->AddGroupMember(accounts_->AdminsGroupName().value(), *computer + "\\" + self_);
    ASSERT_TRUE(added) << added.error().Message();
    EXPECT_EQ(*added, MemberChange::kChanged);
  }
  // This refusal comes from the platform's own check of the computer part. Wine's call would have
  // answered success here as it does above.
  EXPECT_FALSE(accounts_->AddGroupMember(accounts_->AdminsGroupName().value(), "OTHERPC\\" + self_));
}

TEST_F(WindowsAccountsUnderWine, WineHasNoSessionsToListOrEnd) {
  // WTSEnumerateSessionsW answers no session at all under Wine.
  auto sessions = accounts_->ListSessions();
  ASSERT_TRUE(sessions) << sessions.error().Message();
  EXPECT_TRUE(sessions->empty());
  // Wine answers every session's user with the prefix's account, and WTSLogoffSession fails.
  auto end = accounts_->EndSession({"1", self_});
  ASSERT_FALSE(end);
  EXPECT_THAT(end.error().Message(), HasSubstr("WTSLogoffSession"));
  // The user is compared before the session is ended, so a wrong name gives a different error from
  // the one above, and WTSLogoffSession is not reached.
  auto other = accounts_->EndSession({"1", "nobody-made-this"});
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().Message(), HasSubstr("no longer signed in"));
}

}  // namespace
