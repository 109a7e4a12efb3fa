// The data folder's protection. Wine keeps no access lists (it reads back a list made from the
// Unix mode and owner), so the rules are checked on a table of calls that answers as Windows
// does: a small tree of files and folders, each with its descriptor, where every call made and
// every descriptor passed is recorded. Wine's own answers are checked at the end by name.
#include <windows.h>
#include <sddl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fakes/temp_dir.hpp"
#include "platform/file_protection.hpp"
#include "platform/windows/protected_folder.hpp"
#include "platform/windows/win_text.hpp"

namespace {

namespace fs = std::filesystem;
using platform::win::FolderApi;
using platform::win::Narrow;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A standard user of this machine, who could make folders in ProgramData.
constexpr wchar_t kUserOwned[] = L"O:S-1-5-21-1-2-3-1001D:(A;OICI;FA;;;S-1-5-21-1-2-3-1001)(A;OICI;FA;;;SY)";
// What ProgramData passes on to a folder made without a descriptor of its own.
constexpr wchar_t kInheritedFromProgramData[] =
    L"O:BAD:(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)(A;CIID;DCLCRPCR;;;BU)";
constexpr wchar_t kProtected[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr wchar_t kOwnedBySystem[] = L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

struct Node {
  bool folder = true;
  std::wstring sddl = L"O:BAD:(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)";
  bool reparse = false;
  DWORD links = 1;
};

std::string Sddl(PSECURITY_DESCRIPTOR sd) { return platform::win::DescriptorText(sd); }

// The text the system gives back for a descriptor written as sddl.
std::string RoundTrip(const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) return "bad SDDL";
  std::string out = Sddl(sd);
  LocalFree(sd);
  return out;
}

struct Tree {
  std::map<std::wstring, Node> nodes;
  std::vector<std::string> calls;  // every change asked for, in order
  std::map<HANDLE, std::wstring> handles;
  int nextHandle = 1;
  int closes = 0;

  std::string Name(const std::wstring& path) const { return Narrow(path.substr(std::wstring(L"C:\\PD\\").size())); }

  FolderApi Api() {
    FolderApi api;
    api.createFolder = [this](const std::wstring& path, PSECURITY_DESCRIPTOR sd) -> DWORD {
      if (nodes.count(path) != 0) return ERROR_ALREADY_EXISTS;
      if (nodes.count(fs::path(path).parent_path().native()) == 0) return ERROR_PATH_NOT_FOUND;
      nodes[path] = Node{true, platform::win::Wide(Sddl(sd))};
      calls.push_back("create " + Name(path) + " " + Sddl(sd));
      return 0;
    };
    api.open = [this](const std::wstring& path, HANDLE* out) -> DWORD {
      if (nodes.count(path) == 0) return ERROR_FILE_NOT_FOUND;
      *out = reinterpret_cast<HANDLE>(static_cast<INT_PTR>(nextHandle++));
      handles[*out] = path;
      return 0;
    };
    api.close = [this](HANDLE h) {
      handles.erase(h);
      ++closes;
    };
    api.info = [this](HANDLE h, platform::win::NodeInfo* out) -> DWORD {
      const Node& n = nodes.at(handles.at(h));
      *out = {n.folder, n.reparse, n.links};
      return 0;
    };
    api.getSecurity = [this](HANDLE h, std::vector<BYTE>* out) -> DWORD {
      PSECURITY_DESCRIPTOR sd = nullptr;
      if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(nodes.at(handles.at(h)).sddl.c_str(), SDDL_REVISION_1,
                                                                &sd, nullptr))
        return GetLastError();
      out->assign(static_cast<BYTE*>(sd), static_cast<BYTE*>(sd) + GetSecurityDescriptorLength(sd));
      LocalFree(sd);
      return 0;
    };
    api.setSecurity = [this](HANDLE h, PSID owner, PACL dacl, bool protect) -> DWORD {
      SECURITY_DESCRIPTOR sd;
      InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
      SetSecurityDescriptorOwner(&sd, owner, FALSE);
      SetSecurityDescriptorDacl(&sd, TRUE, dacl, FALSE);
      if (protect) SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
      const std::wstring& path = handles.at(h);
      nodes.at(path).sddl = platform::win::Wide(Sddl(&sd));
      calls.push_back("set " + Name(path) + " " + Sddl(&sd));
      return 0;
    };
    api.list = [this](const std::wstring& folder, std::vector<std::wstring>* out) -> DWORD {
      calls.push_back("list " + Name(folder));
      for (const auto& [path, node] : nodes) {
        if (fs::path(path).parent_path().native() == folder) out->push_back(fs::path(path).filename().native());
      }
      return 0;
    };
    api.removeLink = [this](const std::wstring& path, bool) -> DWORD {
      nodes.erase(path);
      calls.push_back("remove " + Name(path));
      return 0;
    };
    return api;
  }
};

const fs::path kData = LR"(C:\PD\Brennock\OrbixIdentityAgent)";

Tree WithProgramData() {
  Tree t;
  t.nodes[L"C:\\PD"] = Node{};
  return t;
}

std::string Created() { return RoundTrip(kProtected); }

TEST(WindowsDataFolder, NewFoldersCarryTheProtectedDescriptorFromTheirCreation) {
  Tree t = WithProgramData();
  auto repairs = platform::win::ProtectDataFolder(t.Api(), kData, true);
  ASSERT_TRUE(repairs) << repairs.error().Message();
  EXPECT_THAT(*repairs, IsEmpty());
  EXPECT_THAT(t.calls, ElementsAre("create Brennock " + Created(), "create Brennock\\OrbixIdentityAgent " + Created()));
  // Made with no window in between: nothing was set afterwards, and nothing left open.
  EXPECT_EQ(t.closes, 0);
}

TEST(WindowsDataFolder, FoldersOfSystemOrAdministratorsAloneAreLeftAsTheyAre) {
  for (const wchar_t* sddl : {kProtected, kOwnedBySystem, L"O:BAD:P(A;OICI;FA;;;SY)(D;OICI;FA;;;BU)"}) {
    SCOPED_TRACE(Narrow(sddl));
    for (bool create : {true, false}) {
      Tree t = WithProgramData();
      t.nodes[L"C:\\PD\\Brennock"] = Node{true, sddl};
      t.nodes[kData.native()] = Node{true, sddl};
      // A grant of the agent's own is not the protection's business.
      t.nodes[kData.native() + L"\\data"] = Node{true, L"O:BAD:(A;OICI;FA;;;S-1-5-21-1-2-3-1005)(A;OICIID;FA;;;SY)"};
      auto repairs = platform::win::ProtectDataFolder(t.Api(), kData, create);
      ASSERT_TRUE(repairs) << repairs.error().Message();
      EXPECT_THAT(*repairs, IsEmpty());
      EXPECT_THAT(t.calls, IsEmpty());
      EXPECT_TRUE(t.handles.empty()) << "a handle was left open";
    }
  }
}

// A folder somebody else made or opened before the agent: its ownership is taken, and
// everything inside is reset, with links and second names removed rather than followed.
TEST(WindowsDataFolder, AFolderAnotherUserHeldIsTakenOverAndItsTreeReset) {
  struct Case {
    const char* name;
    std::wstring maker, data;
  } cases[] = {
      {"the data folder made by a user", kProtected, kUserOwned},
      // Narrowed by an earlier version: the owner keeps the right to change the list.
      {"a user's data folder with a list for the agent alone", kProtected,
       L"O:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
      {"the data folder made before the agent, open to users", kProtected, kInheritedFromProgramData},
      {"the maker's folder made by a user", kUserOwned, kProtected},
      {"the agent's own owner, but a list that lets users in", kProtected, L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;WD)"},
      {"no access list at all (everyone)", kProtected, L"O:BA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t = WithProgramData();
    const std::wstring d = kData.native();
    t.nodes[L"C:\\PD\\Brennock"] = Node{true, c.maker};
    t.nodes[d] = Node{true, c.data};
    t.nodes[d + L"\\installer_command"] = Node{false, kUserOwned};
    t.nodes[d + L"\\data"] = Node{true, kUserOwned};
    t.nodes[d + L"\\data\\verifier.db"] = Node{false, kUserOwned};
    t.nodes[d + L"\\log"] = Node{true, kUserOwned, true};  // a junction to somewhere else
    t.nodes[d + L"\\log\\service.log"] = Node{false, kUserOwned};  // what it points at: never reached
    t.nodes[d + L"\\k2"] = Node{false, kUserOwned, false, 2};  // another name of a file elsewhere
    auto repairs = platform::win::ProtectDataFolder(t.Api(), kData, true);
    ASSERT_TRUE(repairs) << repairs.error().Message();

    const std::string folder = RoundTrip(platform::win::kResetFolderSddl), file = RoundTrip(platform::win::kResetFileSddl);
    const bool makerTaken = c.maker != kProtected;
    std::vector<std::string> expected;
    if (makerTaken) expected.push_back("set Brennock " + Created());
    if (!makerTaken) expected.push_back("set Brennock\\OrbixIdentityAgent " + Created());
    for (const std::string& call : std::vector<std::string>{
             "list Brennock\\OrbixIdentityAgent", "set Brennock\\OrbixIdentityAgent\\data " + folder,
          "list Brennock\\OrbixIdentityAgent\\data", "set Brennock\\OrbixIdentityAgent\\data\\verifier.db " + file,
          "set Brennock\\OrbixIdentityAgent\\installer_command " + file, "remove Brennock\\OrbixIdentityAgent\\k2",
          "remove Brennock\\OrbixIdentityAgent\\log"})
      expected.push_back(call);
    EXPECT_EQ(t.calls, expected);
    EXPECT_TRUE(t.handles.empty()) << "a handle was left open";

    ASSERT_EQ(repairs->size(), 4u) << testing::PrintToString(*repairs);
    const std::string taken = makerTaken ? R"(C:\PD\Brennock)" : kData.string();
    EXPECT_THAT((*repairs)[0], HasSubstr("took ownership of " + taken + " (was " +
                                         RoundTrip((makerTaken ? c.maker : c.data).c_str()) + ")"));
    EXPECT_THAT((*repairs)[1], HasSubstr(R"(removed C:\PD\Brennock\OrbixIdentityAgent\k2: another name of a file)"));
    EXPECT_THAT((*repairs)[2], HasSubstr(R"(removed C:\PD\Brennock\OrbixIdentityAgent\log: a link or junction)"));
    EXPECT_EQ((*repairs)[3], R"(reset the access lists of 3 entries inside C:\PD\Brennock\OrbixIdentityAgent to what the folder passes on)");
  }
}

TEST(WindowsDataFolder, ALinkInTheFoldersPlaceIsRefusedAndNothingChanged) {
  for (const std::wstring& link : {std::wstring(L"C:\\PD\\Brennock"), kData.native()}) {
    SCOPED_TRACE(Narrow(link));
    Tree t = WithProgramData();
    t.nodes[L"C:\\PD\\Brennock"] = Node{true, kProtected};
    t.nodes[kData.native()] = Node{true, kProtected};
    t.nodes[link] = Node{true, kUserOwned, true};
    auto repairs = platform::win::ProtectDataFolder(t.Api(), kData, true);
    ASSERT_FALSE(repairs);
    EXPECT_EQ(repairs.error().Message(), Narrow(link) + " is a link or junction, not a folder of its own: refused (remove it)");
    EXPECT_THAT(t.calls, IsEmpty());
  }
}

TEST(WindowsDataFolder, TheAgentLeavesAMissingFolderMissing) {
  Tree t = WithProgramData();
  auto repairs = platform::win::ProtectDataFolder(t.Api(), kData, false);
  ASSERT_TRUE(repairs) << repairs.error().Message();
  EXPECT_THAT(t.calls, IsEmpty());
  EXPECT_EQ(t.nodes.size(), 1u);
}

// Wine: folders are made and their descriptors read back, but what it reads back comes from
// the Unix owner and mode, never from what was written.
TEST(WindowsDataFolder, OnTheSystemItself_WineReadsBackTheUnixOwnerNotTheDescriptorWritten) {
  fakes::TempDir tmp;
  const fs::path d = tmp.path() / "Brennock" / "OrbixIdentityAgent";
  auto made = platform::ProtectDataFolder(d, true);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(fs::is_directory(d));
  auto again = platform::ProtectDataFolder(d, false);
  ASSERT_TRUE(again) << again.error().Message();
  // Wine names the Unix user's own SID as the owner whatever was written, so each look takes the
  // folders over again (harmless there: nothing is kept); Windows keeps what was written.
  ASSERT_EQ(again->size(), 2u) << testing::PrintToString(*again);
  EXPECT_THAT((*again)[0], HasSubstr("took ownership of " + d.parent_path().string() + " (was O:S-1-5-21-"));
}

}  // namespace
