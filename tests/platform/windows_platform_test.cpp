// The Windows platform layer against the real Win32 calls, run under Wine. Where Wine differs
// from Windows the test says so by name and checks what Wine shows.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <wincrypt.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fakes/child_process.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/file.hpp"
#include "platform/file_protection.hpp"
#include "platform/host.hpp"
#include "platform/memory_pages.hpp"
#include "platform/process.hpp"
#include "platform/registry.hpp"
#include "platform/stdio.hpp"
#include "platform/windows/acl.hpp"
#include "platform/windows/win_text.hpp"
#include "utils/data_folder.hpp"
#include "utils/registry.hpp"
#include "windows_child.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using platform_test::Self;

// Waits until the file exists, at most limit.
bool WaitForFile(const fs::path& p, std::chrono::milliseconds limit) {
  // The limit counts on the steady clock, so a change of the system time can neither stretch nor
  // cut the wait. Existence is tested before the deadline, so a file already there counts even
  // with a limit of zero.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Leaves the conversion to the path type's constructor; the registry fixture uses it for its key
// path, which is plain ASCII.
std::wstring Wide(const std::string& s) { return fs::path(s).wstring(); }

// ---- protected pages ----

TEST(WindowsPages, ReadOnlyPagesRefuseWritesAndAcceptThemAfterReprotect) {
  // 100 bytes are asked for and one whole page must come back, because protection can be set only
  // page by page.
  auto pages = platform::AllocPages(100);
  ASSERT_TRUE(pages) << pages.error().Message();
  ASSERT_EQ(pages->size(), platform::PageSize());
  EXPECT_EQ((*pages)[0], 0) << "fresh pages come zeroed";
  (*pages)[7] = 0x5a;
  // A failed lock stops the test here, since the unlock near the end needs pages that were locked.
  ASSERT_TRUE(platform::LockPages(*pages));

  ASSERT_TRUE(platform::ProtectPages(*pages, platform::PageAccess::kReadOnly));
  EXPECT_EQ(platform::QueryPageAccess(pages->data()).value(), platform::PageAccess::kReadOnly);
  // Two answers come back: the outer result says whether the probe could run at all, the inner
  // bool whether the write faulted. Hence the assert on the first and the expectation on the
  // second.
  auto faults = platform::WriteFaults(pages->data() + 7, 10s);
  ASSERT_TRUE(faults) << faults.error().Message();
  EXPECT_TRUE(*faults) << "a write to a read-only page went through";
  // The probe leaves the page as it found it: read-only, byte unchanged.
  EXPECT_EQ(platform::QueryPageAccess(pages->data()).value(), platform::PageAccess::kReadOnly);
  EXPECT_EQ((*pages)[7], 0x5a);
  // A second probe at the same address must fault as well. Had the first one left the page
  // writable, this one would report false.
  EXPECT_TRUE(platform::WriteFaults(pages->data() + 7, 10s).value()) << "the probe opened the page for good";

  ASSERT_TRUE(platform::ProtectPages(*pages, platform::PageAccess::kReadWrite));
  EXPECT_EQ(platform::QueryPageAccess(pages->data()).value(), platform::PageAccess::kReadWrite);
  // The counter-check: on a writable page the same probe must report no fault, so the true answers
  // above cannot come from a probe that says true to everything.
  EXPECT_FALSE(platform::WriteFaults(pages->data() + 7, 10s).value());
  (*pages)[8] = 1;

  // Wiping writes to the pages, so it has to come after they are writable again and before they
  // are unlocked and freed. Byte 7 still held 0x5a from the start of the test, which makes the
  // zero below meaningful.
  platform::SecureZero(*pages);
  EXPECT_EQ((*pages)[7], 0);
  ASSERT_TRUE(platform::UnlockPages(*pages));
  ASSERT_TRUE(platform::FreePages(*pages));
}

// ---- locks ----

TEST(WindowsLock, ALockHeldByOneProcessMakesAnotherWaitThenTakeIt) {
  fakes::TempDir dir;
  const fs::path lockFile = dir / "OrbixIdentityAgentUserSync";
  const fs::path refused = dir / "refused";
  auto held = platform::FileLock::Acquire(lockFile, std::nullopt);
  ASSERT_TRUE(held) << held.error().Message();

  // The two processes meet through the "refused" file: the child tries once, writes the file when
  // refused, then tries again for up to 60 seconds. The lock may be released only after that file
  // appears; released earlier, the child could win its first try and exit with 10.
  fakes::ChildProcess other(Self(), {"--child", "take-lock", lockFile.string(), refused.string()});
  ASSERT_TRUE(other.Started());
  // The other process was refused while this one holds the lock, and now waits for it.
  ASSERT_TRUE(WaitForFile(refused, 60s)) << "the other process never reported its first try";

  // Release reports trouble with removing the lock file here, apart from its own result. The
  // message below is read only when the expectation fails, so an empty optional is never
  // dereferenced.
  std::optional<core::Error> removeError;
  ASSERT_TRUE(held->Release(&removeError));
  EXPECT_FALSE(removeError) << removeError->Message();
  // Exit code 0 means the child both took and released the lock; 10 to 13 each name the step at
  // which it stopped.
  EXPECT_EQ(other.Wait(60s), 0) << "the other process did not take the lock once it was free";
}

TEST(WindowsLock, ASecondOpenInTheSameProcessWaitsUntilTheDeadline) {
  fakes::TempDir dir;
  auto first = platform::FileLock::Acquire(dir / "lock", std::nullopt);
  ASSERT_TRUE(first);
  // Taken before the call and used for the deadline too, so the time measured below can't come out
  // under 200 ms unless the second attempt gave up early.
  const auto start = std::chrono::steady_clock::now();
  auto second = platform::FileLock::Acquire(dir / "lock", start + 200ms);
  ASSERT_FALSE(second);
  EXPECT_TRUE(core::Is(second.error(), core::kFileLockLocked)) << second.error().Message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  ASSERT_TRUE(first->Release());
  EXPECT_FALSE(fs::exists(dir / "lock")) << "the lock file stays after release";
  // A deadline of now leaves no time to wait, so this passes only if the very first try succeeds
  // on the released lock.
  auto third = platform::FileLock::Acquire(dir / "lock", std::chrono::steady_clock::now());
  EXPECT_TRUE(third) << "a free lock is not taken at the first try";
}

// ---- registry ----

class WindowsRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random subkey for each test keeps values left by one from being read by another. The
    // 64-bit view is named outright, so the key doesn't depend on the bitness of the process that
    // opens it.
    std::random_device rd;
    key_ = "Software\\OrbixPlatformTest\\k" + std::to_string(rd());
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, Wide(key_).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                              nullptr, &hkey_, nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    // The handle is still null when SetUp could not create the key. It is closed before the tree
    // goes, and the deletion starts at the common parent, so every subkey below it goes too.
    if (hkey_ != nullptr) RegCloseKey(hkey_);
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\OrbixPlatformTest");
  }
  // The size is in bytes and includes the terminating null, as the registry expects for strings.
  // The empty value is therefore stored as (0 + 1) * 2 = 2 bytes, not as a value without data.
  void Set(const wchar_t* name, DWORD type, const std::wstring& value) {
    ASSERT_EQ(RegSetValueExW(hkey_, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  std::string key_;
  HKEY hkey_ = nullptr;
};

// Three states must stay distinct: a value that is present but empty, a value missing from an
// existing key, and a missing key. The first gives an empty string, the second no value with
// keyExists true, the third no value with keyExists false.
TEST_F(WindowsRegistry, ValuesReadAsStoredAndMissingOnesSaySo) {
  Set(L"Plain", REG_SZ, L"Lab \u00e9t\u00e9 \u65e5\u672c");
  Set(L"Expand", REG_EXPAND_SZ, L"%COMPUTERNAME%-lab");
  Set(L"Empty", REG_SZ, L"");
  struct Case {
    const char* name;
    std::optional<std::string> want;
  } cases[] = {{"Plain", "Lab \xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"},
               {"Expand", "%COMPUTERNAME%-lab"},  // expansion is the caller's rule
               {"Empty", ""},
               {"Absent", std::nullopt}};
  for (const auto& c : cases) {
    auto got = platform::ReadRegistryString(platform::RegistryHive::kCurrentUser, key_, c.name);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_TRUE(got->keyExists) << c.name;
    EXPECT_EQ(got->value, c.want) << c.name;
  }
  // The value name is one that exists in the parent key, so a reader that fell back to the parent
  // would be caught here.
  auto noKey = platform::ReadRegistryString(platform::RegistryHive::kCurrentUser, key_ + "\\Absent", "Plain");
  ASSERT_TRUE(noKey);
  EXPECT_FALSE(noKey->keyExists);
  EXPECT_FALSE(noKey->value);
}

// Reads the value straight through Win32 and compares it with the helper's answer, so the expected
// text is whatever this machine holds.
TEST(WindowsMachineRegistry, MachineGuidIsWhatTheRegistryHolds) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0, KEY_READ | KEY_WOW64_64KEY, &key),
            ERROR_SUCCESS);
  wchar_t buf[128] = {};
  // The size goes in as bytes, 256 for 128 wide characters. The buffer starts zeroed, so the text
  // ends properly even if the stored value carries no terminator.
  DWORD size = sizeof buf, type = 0;
  ASSERT_EQ(RegQueryValueExW(key, L"MachineGuid", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
  RegCloseKey(key);
  std::string want = fs::path(std::wstring(buf)).string();
  // A GUID in text form without braces has 32 hex digits and 4 hyphens, 36 characters.
  ASSERT_EQ(want.size(), 36u) << want;

  auto guid = utils::GetMachineGuid();
  ASSERT_TRUE(guid) << guid.error().Message();
  EXPECT_EQ(*guid, want);
}

// The agent's own key under HKEY_LOCAL_MACHINE. The Wine prefix belongs to this build tree;
// a machine that has the key already is not touched.
TEST(WindowsMachineRegistry, CustomPrefixComesFromTheAgentsOwnKey) {
  const wchar_t* path = L"SOFTWARE\\Brennock\\OrbixIdentityAgentCustom";
  HKEY key = nullptr;
  // This look has to come before anything is created: the cleanup below deletes the key, and a key
  // that was there beforehand must survive the test.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS) {
    RegCloseKey(key);
    GTEST_SKIP() << "this machine has its own OrbixIdentityAgentCustom key";
  }
  // The three stages are checked in order, no key, then a key without the value, then a value. The
  // first two must both give an empty prefix, not an error.
  EXPECT_EQ(utils::GetCustomBiosUUIDPrefix(), "") << "no key";
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  // Removed however the test ends.
  struct RemoveKey {
    HKEY& key;
    const wchar_t* path;
    // The handle is closed first, then the inner key is deleted before its parent. RegDeleteKeyExW
    // refuses a key that has subkeys, so a parent that holds anything else stays in place.
    ~RemoveKey() {
      if (key != nullptr) RegCloseKey(key);
      RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path, KEY_WOW64_64KEY, 0);
      RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brennock", KEY_WOW64_64KEY, 0);
    }
  } removeKey{key, path};
  EXPECT_EQ(utils::GetCustomBiosUUIDPrefix(), "") << "no value";
  // The result of the write is not looked at here; a write that failed would show in the prefix
  // read right after it.
  auto set = [&](const std::wstring& v, DWORD type) {
    RegSetValueExW(key, L"CustomUUIDPrefix", 0, type, reinterpret_cast<const BYTE*>(v.c_str()),
                   static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
  };
  set(L"%BrennMachineGuid%", REG_SZ);
  EXPECT_EQ(utils::GetCustomBiosUUIDPrefix(), utils::GetMachineGuid().value());
  // Fixes the computer name so that the expected text is known. "%COMPUTERNAME%-lab" becomes
  // "PC-1-lab", while the variable that is not defined stays in the text with its percent signs.
  fakes::ScopedEnv computer("COMPUTERNAME", "PC-1");
  set(L"%COMPUTERNAME%-lab %UNDEFINED_VAR_X%", REG_EXPAND_SZ);
  EXPECT_EQ(utils::GetCustomBiosUUIDPrefix(), "PC-1-lab %UNDEFINED_VAR_X%");
}

// ---- access lists ----

std::vector<BYTE> WellKnown(WELL_KNOWN_SID_TYPE type) {
  // Starts at the largest size a SID can have and is cut to the length written. Without the cut,
  // the trailing bytes would make the byte-for-byte comparison in Find fail. An empty result means
  // the SID could not be made, and matches no entry.
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD n = SECURITY_MAX_SID_SIZE;
  if (!CreateWellKnownSid(type, nullptr, sid.data(), &n)) return {};
  sid.resize(n);
  return sid;
}

// One allow entry copied out of a list, so it stays usable after the list's memory is freed.
struct Ace {
  std::vector<BYTE> sid;
  ACCESS_MASK mask = 0;
  BYTE flags = 0;
};

// Deny and other entry types are skipped, so the counts the tests check are of allow entries only.
// A null list gives no entries, the same as an empty one. The SID lies inside the entry from
// SidStart on, and its length comes from the SID itself.
std::vector<Ace> AllowedEntries(PACL acl) {
  std::vector<Ace> out;
  for (DWORD i = 0; acl != nullptr && i < acl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(acl, i, &raw) || static_cast<ACE_HEADER*>(raw)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    PSID sid = &ace->SidStart;
    const BYTE* b = static_cast<const BYTE*>(sid);
    out.push_back({std::vector<BYTE>(b, b + GetLengthSid(sid)), ace->Mask, ace->Header.AceFlags});
  }
  return out;
}

// Gives the first entry for the SID, or null. The pointer leads into the vector passed in and is
// good only while that vector lives unchanged.
const Ace* Find(const std::vector<Ace>& entries, const std::vector<BYTE>& sid) {
  for (const auto& e : entries) {
    if (e.sid == sid) return &e;
  }
  return nullptr;
}

// The file's list as the system gives it back, and whether it is protected from inheritance.
std::pair<std::vector<Ace>, bool> FileAcl(const fs::path& p) {
  // The list pointer leads into the descriptor that comes back in sd, and only sd is freed. The
  // entries are therefore copied out before LocalFree.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_EQ(GetNamedSecurityInfoW(p.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &sd),
            ERROR_SUCCESS);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  bool isProtected = sd != nullptr && GetSecurityDescriptorControl(sd, &control, &revision) && (control & SE_DACL_PROTECTED) != 0;
  auto entries = AllowedEntries(dacl);
  if (sd != nullptr) LocalFree(sd);
  return {entries, isProtected};
}

// The tests mask with this and compare with the whole value, so an entry passed on to files but
// not to subfolders, or the reverse, does not count as passed on.
constexpr BYTE kPassedOn = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

// Account names as Windows resolves them on a computer in a domain: this computer's
// "velkornaccount" user and "auditors" group, and a domain user that a bare "velkornaccount"
// would find first. Every name asked is recorded.
std::vector<std::wstring> g_looked;

std::wstring ComputerNetBios() {
  // The length goes in with room for the terminator and comes back without it, which is why the
  // string is built from exactly n characters.
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  GetComputerNameExW(ComputerNamePhysicalNetBIOS, buf, &n);
  return std::wstring(buf, n);
}

// Follows the two-call manner of LookupAccountNameW: a call with no buffer, or one too small, gets
// the needed sizes and ERROR_INSUFFICIENT_BUFFER, the next gets the data. The domain size counts
// the terminator when asked for and leaves it out on success: for a computer named "PC-1", 5 and
// then 4.
BOOL WINAPI FakeLookupAccountName(LPCWSTR, LPCWSTR name, PSID sid, LPDWORD sidSize, LPWSTR domain, LPDWORD domainSize,
                                  PSID_NAME_USE use) {
  g_looked.emplace_back(name);
  const std::wstring computer = ComputerNetBios();
  struct Known {
    std::wstring name;
    const wchar_t* sid;
    SID_NAME_USE use;
  } const known[] = {{computer + L"\\velkornaccount", L"S-1-5-21-1-2-3-1005", SidTypeUser},
                     {computer + L"\\auditors", L"S-1-5-21-1-2-3-1010", SidTypeAlias},
                     {L"velkornaccount", L"S-1-5-21-9-9-9-1105", SidTypeUser}};
  for (const Known& k : known) {
    // Names compare whole and without regard to case, so a bare "velkornaccount" can match only
    // the third entry, the domain's user, and never this computer's own.
    if (CompareStringOrdinal(k.name.c_str(), -1, name, -1, TRUE) != CSTR_EQUAL) continue;
    PSID made = nullptr;
    ConvertStringSidToSidW(k.sid, &made);
    // A SID takes 8 bytes and 4 more for each sub-authority, so S-1-5-21-1-2-3-1005, which has
    // five, needs 28.
    const DWORD need = GetLengthSid(made), needDomain = static_cast<DWORD>(computer.size() + 1);
    if (sid == nullptr || *sidSize < need || *domainSize < needDomain) {
      *sidSize = need;
      *domainSize = needDomain;
      LocalFree(made);
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    CopySid(*sidSize, sid, made);
    LocalFree(made);
    wcscpy(domain, computer.c_str());
    *domainSize = needDomain - 1;
    *use = k.use;
    return TRUE;
  }
  SetLastError(ERROR_NONE_MAPPED);
  return FALSE;
}

// Copies the converted SID into a vector and frees the system's memory, so callers own plain bytes
// that compare directly with an entry's SID.
std::vector<BYTE> SidOf(const wchar_t* text) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(text, &sid)) return {};
  std::vector<BYTE> out(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
  LocalFree(sid);
  return out;
}

TEST(WindowsAcl, GrantedListAddsTheLocalUserAndKeepsWhatWasThere) {
  const auto service = SidOf(L"S-1-5-21-1-2-3-1005");
  const auto system = WellKnown(WinLocalSystemSid);
  const auto admins = WellKnown(WinBuiltinAdministratorsSid);
  const auto users = WellKnown(WinBuiltinUsersSid);
  // A list with an entry for the Users group beside LocalSystem.
  EXPLICIT_ACCESSW usersEntry{};
  // This is the only entry in the starting list, so the merged results below can hold just the
  // Users entry and the granted account.
  usersEntry.grfAccessPermissions = GENERIC_READ;
  usersEntry.grfAccessMode = SET_ACCESS;
  usersEntry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  usersEntry.Trustee.ptstrName = reinterpret_cast<LPWSTR>(const_cast<BYTE*>(users.data()));
  PACL withUsers = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &usersEntry, nullptr, &withUsers), ERROR_SUCCESS);
  std::unique_ptr<ACL, platform::win::LocalFreer> existing(withUsers);

  const platform::AclGrant grant{"velkornaccount", true, true, true, false};
  // The four combinations test two independent rules: folder decides whether entries are passed on
  // to what lies inside, replace decides whether the starting entries survive.
  for (bool folder : {false, true}) {
    for (bool replace : {false, true}) {
      SCOPED_TRACE(testing::Message() << "folder " << folder << ", replace " << replace);
      g_looked.clear();
      auto acl = platform::win::GrantedAcl(existing.get(), replace, std::span(&grant, 1), folder, FakeLookupAccountName);
      ASSERT_TRUE(acl) << acl.error().Message();
      EXPECT_THAT(g_looked, ::testing::Each(ComputerNetBios() + L"\\velkornaccount")) << "a bare name was looked up";
      const auto entries = AllowedEntries(acl->get());
      const Ace* u = Find(entries, service);
      ASSERT_NE(u, nullptr) << "no entry for this computer's account";
      EXPECT_EQ(u->mask & (GENERIC_READ | GENERIC_WRITE), DWORD{GENERIC_READ | GENERIC_WRITE});
      EXPECT_EQ((u->flags & kPassedOn) == kPassedOn, folder);
      EXPECT_EQ(Find(entries, SidOf(L"S-1-5-21-9-9-9-1105")), nullptr) << "the domain's account was granted";
      // A replaced list drops what was there, yet keeps the service and the administrators in.
      EXPECT_EQ(Find(entries, users) != nullptr, !replace);
      for (const auto& kept : {system, admins}) {
        const Ace* e = Find(entries, kept);
        // A replaced list must hold both SYSTEM and the administrators. A merged one must hold
        // neither, because the starting list had no entry for them and merging adds only the
        // account granted.
        ASSERT_EQ(e != nullptr, replace);
        if (e != nullptr) {
          EXPECT_EQ(e->mask, DWORD{GENERIC_ALL});
        }
      }
    }
  }

  // With no list to start from and one grant, exactly one entry may result. Its mask must carry
  // the traverse right but neither generic read nor generic write.
  const platform::AclGrant search{"velkornaccount", false, false, false, true};
  auto folderSearch = platform::win::GrantedAcl(nullptr, false, std::span(&search, 1), true, FakeLookupAccountName);
  ASSERT_TRUE(folderSearch);
  const auto entries = AllowedEntries(folderSearch->get());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].mask & (GENERIC_READ | GENERIC_WRITE), 0u) << "search alone grants no reading";
  EXPECT_NE(entries[0].mask & FILE_TRAVERSE, 0u);

  // The first name maps to nothing in the lookup. The second is found, but as a group, and is
  // refused for that. The first message quotes the name as given, the second the name qualified
  // with this computer's.
  for (const auto& [name, why] : std::vector<std::pair<std::string, std::string>>{
           {"no-such-account-7f3", "account 'no-such-account-7f3' not found"},
           {"auditors", "account '" + platform::win::Narrow(ComputerNetBios()) + "\\auditors' is not a user account"}}) {
    const platform::AclGrant bad{name, true, false, false, false};
    auto refused = platform::win::GrantedAcl(nullptr, false, std::span(&bad, 1), false, FakeLookupAccountName);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().Message(), why);
  }
}

TEST(WindowsAcl, OwnerOnlyListIsSystemAndAdministratorsPassedOnInsideFolders) {
  const auto system = WellKnown(WinLocalSystemSid);
  const auto admins = WellKnown(WinBuiltinAdministratorsSid);
  for (bool folder : {false, true}) {
    auto acl = platform::win::SystemAndAdministratorsAcl(folder);
    ASSERT_TRUE(acl);
    const auto entries = AllowedEntries(acl->get());
    // The count and the two finds together settle the allow entries: two in all, one for each of
    // the two SIDs. The mask is then compared for equality, so a narrower right would fail as
    // well.
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& sid : {system, admins}) {
      const Ace* e = Find(entries, sid);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->mask, DWORD{GENERIC_ALL});
      EXPECT_EQ((e->flags & kPassedOn) == kPassedOn, folder);
    }
  }
}

// Windows keeps a file's access list as it is written. Wine keeps none: it answers the write
// with success and reads back a list made from the file's Unix mode (SYSTEM, the owner and
// Everyone), whatever was written.
TEST(WindowsAcl, FilesTakeTheLists_WineKeepsNoFileAccessList) {
  fakes::TempDir dir;
  const fs::path folder = dir / "OrbixIdentityAgent";
  fs::create_directories(folder / "data");
  const fs::path file = folder / "data" / "verifier.db";
  fakes::WriteText(file, "x");
  const auto users = WellKnown(WinBuiltinUsersSid);
  const auto system = WellKnown(WinLocalSystemSid);
  const auto admins = WellKnown(WinBuiltinAdministratorsSid);
  const auto everyone = WellKnown(WinWorldSid);

  // This computer's own account that runs the test (Wine: the Unix user's).
  wchar_t self[256] = {};
  DWORD selfSize = 256;
  ASSERT_TRUE(GetUserNameW(self, &selfSize));
  const platform::AclGrant grant{platform::win::Narrow(self), true, true, false, false};
  auto st = platform::ApplyAclGrants(file, false, std::span(&grant, 1));
  ASSERT_TRUE(st) << st.error().Message();
  st = platform::NarrowToOwner(folder);
  ASSERT_TRUE(st) << st.error().Message();
  // Both lists are read only after both changes, so the file's list is seen with its folder
  // already narrowed.
  auto [granted, grantedProtected] = FileAcl(file);
  auto [narrowed, narrowedProtected] = FileAcl(folder);
  auto described = platform::DescribeAcl(file, false);
  ASSERT_TRUE(described) << described.error().Message();

  // Only the Everyone entry and its place in the description can be checked under Wine, so the
  // test returns before the checks of what was written. If Wine starts to keep lists, the first
  // expectation fails and says so.
  if (platform::win::RunningUnderWine()) {
    EXPECT_NE(Find(narrowed, everyone), nullptr) << "Wine kept the narrowed list: this test can now check it";
    EXPECT_NE(described->find("Everyone:"), std::string::npos) << *described;
    return;
  }
  // The search starts at the backslash between domain and account, so a longer account name that
  // merely ends in this one does not match. "rw" stands for the grant's first two flags.
  EXPECT_NE(described->find("\\" + grant.accountName + ":rw"), std::string::npos) << *described;
  EXPECT_TRUE(narrowedProtected) << "the folder still takes entries from its parent";
  ASSERT_EQ(narrowed.size(), 2u);
  EXPECT_NE(Find(narrowed, system), nullptr);
  EXPECT_NE(Find(narrowed, admins), nullptr);
}

// ---- encrypted-file grant ----

// A self-signed certificate for subject common name cn, with the encrypting file system's key
// usage when efs, added to the local machine's "TrustedPeople" store; removed again at the end.
class StoreCert {
 public:
  // Each step that fails returns early and leaves the later members null, which the destructor
  // accepts. Callers must check Added() before they rely on the certificate.
  StoreCert(const std::wstring& cn, bool efs) {
    // The quotes make the whole name one value, so characters with a meaning in a distinguished
    // name are taken literally.
    std::wstring subject = L"CN=\"" + cn + L"\"";
    DWORD size = 0;
    // The first call only measures; the second fills a buffer of that size. The encoding of the
    // key usage below works the same way.
    CertStrToNameW(X509_ASN_ENCODING, subject.c_str(), CERT_X500_NAME_STR, nullptr, nullptr, &size, nullptr);
    std::vector<BYTE> name(size);
    if (!CertStrToNameW(X509_ASN_ENCODING, subject.c_str(), CERT_X500_NAME_STR, nullptr, name.data(), &size, nullptr))
      return;
    // The blob only points at the name's bytes, as the extension does at the encoded usage, so
    // both vectors have to live until the certificate is made.
    CERT_NAME_BLOB blob{size, name.data()};
    char* usages[1] = {const_cast<char*>(efs ? "1.3.6.1.4.1.311.10.3.4" : "1.3.6.1.5.5.7.3.2")};
    CERT_ENHKEY_USAGE usage{1, usages};
    DWORD encodedSize = 0;
    CryptEncodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, &usage, nullptr, &encodedSize);
    std::vector<BYTE> encoded(encodedSize);
    if (!CryptEncodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, &usage, encoded.data(), &encodedSize)) return;
    CERT_EXTENSION ext{const_cast<char*>(szOID_ENHANCED_KEY_USAGE), FALSE, {encodedSize, encoded.data()}};
    CERT_EXTENSIONS exts{1, &ext};
    PCCERT_CONTEXT made = CertCreateSelfSignCertificate(0, &blob, 0, nullptr, nullptr, nullptr, nullptr, &exts);
    if (made == nullptr) return;
    store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"TrustedPeople");
    // Written through to the store's registry key, where other opens of the store see it.
    if (store_ != nullptr && CertAddCertificateContextToStore(store_, made, CERT_STORE_ADD_NEW, &added_))
      CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    // The store made its own copy, which added_ refers to, so this first context is no longer
    // needed whether or not the add worked.
    CertFreeCertificateContext(made);
  }
  ~StoreCert() {
    if (added_ != nullptr) CertDeleteCertificateFromStore(added_);  // frees the context too
    if (store_ != nullptr) CertCloseStore(store_, 0);
  }
  bool Added() const { return added_ != nullptr; }

 private:
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT added_ = nullptr;
};

// The account's certificate is found by its exact common name and the encrypting file system's
// key usage. Wine has no encrypting file system: AddUsersToEncryptedFile is not implemented
// there, so a found certificate ends in "Add cert failed(120, ...)" where Windows grants it.
TEST(WindowsEncryptedFile, GrantFindsTheAccountsCertificate_WineHasNoEncryptingFileSystem) {
  // Wine looks up only its well-known accounts and the current user, whose name it takes from
  // WINEUSERNAME; on Windows the test needs an account of that name.
  // A fresh name each run, so that no certificate left by an earlier run can answer.
  const std::string account = "O'Neil-svc." + std::to_string(std::random_device{}() % 100000);
  const std::wstring waccount = fs::path(account).wstring();
  // Only the two capitals change, so this name differs from the account in letter case alone and
  // would match in a search that ignores case.
  std::wstring otherCaseName = waccount;
  for (auto& c : otherCaseName) c = static_cast<wchar_t>(towlower(c));
  fakes::ScopedEnv user("WINEUSERNAME", fs::path(waccount).string());
  fakes::TempDir dir;
  const fs::path file = dir / "verifier.db";
  fakes::WriteText(file, "x");
  const std::string accountUtf8 = account;

  {
    // Near misses only: another letter case, and the right name without the key usage.
    StoreCert otherCase(otherCaseName, true);
    StoreCert noUsage(waccount, false);
    ASSERT_TRUE(otherCase.Added() && noUsage.Added()) << "no certificate could be made";
    // Both near misses are in the store during this call, so success would mean that one of them
    // was accepted. They are removed at the end of the block, before the right certificate is
    // added.
    auto st = platform::AddEncryptedFileUser(file, accountUtf8);
    ASSERT_FALSE(st);
    // The message carries no reason in brackets, unlike the one for the unknown account at the
    // end. It shows that the account was found and only its certificate was not.
    EXPECT_EQ(st.error().Message(), "Unable to find cert for '" + accountUtf8 + "'");
  }

  StoreCert right(waccount, true);
  ASSERT_TRUE(right.Added());
  auto st = platform::AddEncryptedFileUser(file, accountUtf8);
  if (platform::win::RunningUnderWine()) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().rfind("Add cert failed(120, ", 0), 0u) << st.error().Message();
  } else {
    EXPECT_TRUE(st) << st.error().Message();
  }

  // This account fails at the name lookup, before a certificate could matter, and the lookup's own
  // message is passed along in brackets.
  auto nobody = platform::AddEncryptedFileUser(file, "no-such-account-7f3");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().Message(), "Unable to find cert for 'no-such-account-7f3' (account 'no-such-account-7f3' not found)");
}

// ---- detached start ----

TEST(WindowsProcess, DetachedProgramRunsOnItsOwn) {
  fakes::TempDir dir;
  const fs::path marker = dir / "started with spaces.txt";
  auto st = platform::StartDetached({Self().string(), "--child", "write-marker", marker.string()});
  ASSERT_TRUE(st) << st.error().Message();
  // Under the name given: the argument with spaces arrived whole.
  ASSERT_TRUE(WaitForFile(marker, 60s)) << "the detached program never ran";

  // A program that does not exist must be reported by the call itself. Only the start of the
  // message is compared, as the rest is left to the reason for the failure.
  auto missing = platform::StartDetached({(dir / "absent.exe").string()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("start " + (dir / "absent.exe").string() + ": ", 0), 0u)
      << missing.error().Message();

  // The Windows Installer by its place in the system folder, never looked for along PATH.
  wchar_t system[MAX_PATH] = {};
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  const auto installer = platform::SystemInstallerCommand();
  EXPECT_EQ(installer, (std::vector<std::string>{(fs::path(system) / "msiexec.exe").string(), "/qn", "/i"}));
  EXPECT_TRUE(fs::exists(installer[0])) << installer[0];
}

// ---- data folder, standard error, host ----

TEST(WindowsFolders, DataFolderIsUnderTheCommonApplicationDataFolder) {
  fakes::ScopedEnv unset(fakes::kProgramDataEnv, "");
  // Wine and Windows both publish the known folder as %ProgramData% too.
  const wchar_t* programData = _wgetenv(L"ProgramData");
  ASSERT_NE(programData, nullptr);
  auto d = utils::GetDataFolder("data/verifier.db");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(*d, (fs::path(programData) / "Brennock" / "OrbixIdentityAgent" / "data" / "verifier.db").lexically_normal());

  // Locals are destroyed in reverse order, so the variable's guard ends before the folder that the
  // variable names is removed.
  fakes::TempDir moved;
  fakes::ScopedEnv env(fakes::kProgramDataEnv, moved.path().string());
  EXPECT_EQ(utils::GetDataFolder().value(), (moved.path() / "Brennock" / "OrbixIdentityAgent").lexically_normal());
}

TEST(WindowsStdio, StandardErrorGoesToTheFileForTheRuntimeAndTheSystemHandle) {
  fakes::TempDir dir;
  const fs::path file = dir / "stderr.txt";
  // The line already in the file must still come first afterwards, which shows that the
  // redirection appends and does not truncate.
  fakes::WriteText(file, "before\n");
  // Redirection changes standard error for a whole process, so it is done in a child and the
  // test's own output stays where it was.
  fakes::ChildProcess child(Self(), {"--child", "stderr", file.string()});
  ASSERT_TRUE(child.Started());
  ASSERT_EQ(child.Wait(60s), 0);
  EXPECT_EQ(fakes::ReadText(file), "before\nfrom the C runtime\nfrom the system handle\n");
}

TEST(WindowsHost, NameArchitectureAndZone) {
  EXPECT_FALSE(platform::HostName().empty());
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  ASSERT_EQ(info.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64) << "this build is x86-64";
  EXPECT_EQ(platform::Architecture(), "amd64");

  // The zone's offset agrees with the C runtime's own view of local time.
  const auto now = std::chrono::system_clock::now();
  // A time_t holds whole seconds. The zone is asked about this same value and not about now, so
  // both sides describe one instant.
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ASSERT_EQ(localtime_s(&local, &t), 0);
  // _mkgmtime reads the local fields as if they were UTC, so the difference is the offset itself.
  // With 12:00 UTC shown locally as 14:00, it gives 7200.
  const long long runtimeOffset = static_cast<long long>(_mkgmtime(&local)) - static_cast<long long>(t);
  const auto zone = platform::LocalZoneAt(std::chrono::system_clock::from_time_t(t));
  EXPECT_EQ(zone.utcOffsetSeconds, runtimeOffset);
  // One word, as log headers need it (Windows itself only has long names).
  EXPECT_FALSE(zone.abbreviation.empty());
  // An empty text would pass this check, which is why the one before it is needed.
  EXPECT_EQ(zone.abbreviation.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << zone.abbreviation;
}

}  // namespace

namespace platform_test {

// A role counts only with its exact number of arguments; anything else falls through to the
// service roles. Each failing step has its own exit code, since that is what the waiting test gets
// to see.
int RunChildRole(const std::vector<std::string>& args) {
  const std::string& role = args[0];
  if (role == "take-lock" && args.size() == 3) {
    // A deadline of now makes this a single try, so the refusal is reported promptly while the
    // test still holds the lock.
    auto first = platform::FileLock::Acquire(args[1], std::chrono::steady_clock::now());
    if (first) return 10;  // taken while the test holds it
    if (!core::Is(first.error(), core::kFileLockLocked)) return 11;
    // Written between the two tries: the test takes this file as its signal to release the lock,
    // so it must not appear before the refusal is certain.
    fakes::WriteText(args[2], "refused");
    auto second = platform::FileLock::Acquire(args[1], std::chrono::steady_clock::now() + 60s);
    if (!second) return 12;
    return second->Release() ? 0 : 13;
  }
  if (role == "write-marker" && args.size() == 2) {
    fakes::WriteText(args[1], "ran");
    return 0;
  }
  if (role == "stderr" && args.size() == 2) {
    if (!platform::RedirectStdErr(args[1], 0600)) return 20;
    std::fputs("from the C runtime\n", stderr);
    // The runtime may buffer while WriteFile goes straight to the handle. Flushed here, the first
    // line is in the file before the second, the order the test compares.
    std::fflush(stderr);
    const char text[] = "from the system handle\n";
    DWORD written = 0;
    // The handle is fetched after the redirection, so this shows that the system's standard error
    // was replaced along with the runtime's. One byte less than the array keeps the terminating
    // null out of the file.
    if (!WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, sizeof text - 1, &written, nullptr)) return 21;
    return 0;
  }
  return RunServiceRole(args);
}

}  // namespace platform_test
