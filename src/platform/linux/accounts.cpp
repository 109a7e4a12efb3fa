// The machine's local accounts on Linux. Accounts, groups and expiry dates are read from the
// passwd, group and shadow files with the C library's file readers; every change goes through
// usermod, started without a shell (with --prefix when the files live under another root).
// Normal accounts are those in the login id range of login.defs, plus "guest"; every other
// account (root, daemons) is refused by name in every call, so a directory user who happens to
// carry its name can never reach it. An account is disabled when it has expired. The
// administrators group is "sudo" (or "wheel"), the users group "users". Sessions come from
// logind when it runs, else from the utmp records. The account files are parsed once and read
// again only when they change, and an update of an account runs usermod only for what differs,
// all of it in one run.
#include <grp.h>
#include <paths.h>
#include <pwd.h>
#include <shadow.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unordered_map>

#include "core/format.hpp"
#include "platform/linux/accounts_linux.hpp"
#include "platform/host.hpp"

namespace platform {

namespace {

constexpr std::string_view kGuest = "guest";
constexpr std::string_view kSudoGroup = "sudo";
constexpr std::string_view kWheelGroup = "wheel";
constexpr std::string_view kUsersGroup = "users";
// Day 1 (1970-01-02): in the past for every clock, and not the ambiguous day 0.
constexpr std::string_view kExpiredDate = "1970-01-02";

struct PasswdEntry {
  std::string name;
  long long uid = 0;
  long long gid = 0;
  std::string gecos;
};

struct GroupEntry {
  std::string name;
  long long gid = 0;
  std::vector<std::string> members;
};

std::string lower(std::string_view s);

// The passwd file with its entries found by name, exactly and without regard to ASCII case
// (the first entry of each folded name).
struct PasswdFile {
  std::vector<PasswdEntry> entries;
  std::unordered_map<std::string, std::size_t> byName;
  std::unordered_map<std::string, std::size_t> byFolded;
  explicit PasswdFile(std::vector<PasswdEntry> all) : entries(std::move(all)) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      byName.emplace(entries[i].name, i);
      byFolded.emplace(lower(entries[i].name), i);
    }
  }
};

// What identifies one content of a file: the file (a tool that replaces it makes a new one), its
// size and its change times.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// On some kernels file times advance in steps of the clock tick (a few milliseconds), so a
// second write within the step of the first leaves the times as they were. A content written
// this recently is not kept: it is read again until its modification time has settled, after
// which any write gives the file a new one.
constexpr std::chrono::milliseconds kSettleTime{100};

bool settled(const FileStamp& stamp) {
  using namespace std::chrono;
  const auto written = system_clock::time_point(seconds(stamp.mtime.tv_sec) + nanoseconds(stamp.mtime.tv_nsec));
  return system_clock::now() - written >= kSettleTime;
}

// The stamps of the files this thread looked at while an AccountsSnapshot lives on it.
struct SnapshotState {
  int depth = 0;
  std::unordered_map<std::string, FileStamp> seen;
};
thread_local SnapshotState snapshot;

// One parsed account file, parsed again only when the file's stamp changes. A missing file is
// never kept, so its appearance is seen at once.
template <typename T>
class CachedFile {
 public:
  template <typename Read>
  core::Result<std::shared_ptr<const T>> Get(const std::filesystem::path& path, Read read) {
    if (snapshot.depth > 0) {
      if (auto it = snapshot.seen.find(path.native()); it != snapshot.seen.end()) {
        std::lock_guard lock(m_);
        if (value_ && stamp_ == it->second) return value_;
      }
    }
    struct stat st {};
    std::optional<FileStamp> stamp;
    if (::stat(path.c_str(), &st) == 0) stamp = FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    if (snapshot.depth > 0 && stamp) snapshot.seen[path.native()] = *stamp;
    {
      std::lock_guard lock(m_);
      if (stamp && value_ && stamp_ == *stamp) return value_;
    }
    // Read after the stamp was taken: a change in between shows as a new stamp next time.
    core::Result<T> fresh = read();
    if (!fresh) return core::Fail(fresh.error());
    auto value = std::make_shared<const T>(std::move(*fresh));
    std::lock_guard lock(m_);
    if (stamp && settled(*stamp)) {
      stamp_ = *stamp;
      value_ = value;
    } else {
      value_.reset();
    }
    return value;
  }

 private:
  std::mutex m_;
  FileStamp stamp_;
  std::shared_ptr<const T> value_;
};

core::Error fileError(std::string_view op, const std::filesystem::path& path, int code) {
  return core::Errorf("{} {}: {}", op, path.string(), std::strerror(code));
}

class File {
 public:
  explicit File(std::FILE* f) : f_(f) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (f_ != nullptr) std::fclose(f_);
  }
  std::FILE* get() const { return f_; }

 private:
  std::FILE* f_;
};

// Reads every entry of a passwd/group/shadow-style file with its reentrant reader. A missing
// file is nullopt.
template <typename Rec, typename Out, typename Reader, typename Convert>
core::Result<std::optional<std::vector<Out>>> readEntries(const std::filesystem::path& path, Reader reader,
                                                          Convert convert) {
  File f(std::fopen(path.c_str(), "re"));
  if (f.get() == nullptr) {
    if (errno == ENOENT) return std::optional<std::vector<Out>>();
    return core::Fail(fileError("open", path, errno));
  }
  std::vector<Out> out;
  std::vector<char> buf(4096);
  for (;;) {
    Rec rec{};
    Rec* result = nullptr;
    const int rc = reader(f.get(), &rec, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == ENOENT || (rc == 0 && result == nullptr)) break;
    if (rc != 0) return core::Fail(fileError("read", path, rc));
    out.push_back(convert(*result));
  }
  return std::optional<std::vector<Out>>(std::move(out));
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// Bytes the comment field cannot hold in its first sub-field: the sub-field separator ',', the
// field separator ':', line breaks and other control characters, and '%' that escapes them.
bool needsEscape(unsigned char c) { return c == '%' || c == ',' || c == ':' || c < 0x20 || c == 0x7f; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The first comment sub-field is the full name, with the bytes it cannot hold written as %XX;
// the other sub-fields (room, phones ...) are kept on change.
std::string gecosFullName(std::string_view gecos) {
  const std::string_view field = gecos.substr(0, gecos.find(','));
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '%' && i + 2 < field.size()) {
      const int hi = hexValue(field[i + 1]);
      const int lo = hexValue(field[i + 2]);
      // Only what the writer escapes is decoded; any other '%' is the text itself.
      if (hi >= 0 && lo >= 0 && needsEscape(static_cast<unsigned char>(hi * 16 + lo))) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::string withFullName(std::string_view gecos, std::string_view fullName) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(fullName.size() + gecos.size());
  for (unsigned char c : fullName) {
    if (needsEscape(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (auto comma = gecos.find(','); comma != std::string_view::npos) out.append(gecos.substr(comma));
  return out;
}

bool safeSessionId(std::string_view id) {
  if (id.empty() || id.front() == '-') return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-' ||
           c == '.';
  });
}

long long today() {
  using namespace std::chrono;
  return duration_cast<days>(system_clock::now().time_since_epoch()).count();
}

// An expiry day (-1: none) that has come: the account is disabled.
bool expired(long long expireDay) { return expireDay >= 0 && today() >= expireDay; }

std::optional<std::filesystem::path> findTool(std::initializer_list<const char*> candidates) {
  for (const char* c : candidates) {
    if (::access(c, X_OK) == 0) return std::filesystem::path(c);
  }
  return std::nullopt;
}

std::string trimOutput(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  return std::string(s);
}

class LinuxAccounts : public IAccounts {
 public:
  explicit LinuxAccounts(const AccountsOptions& options)
      : limit_(options.toolLimit), processWait_(options.processWait), stop_(options.stop) {
    if (!options.root.empty() && options.root != "/") root_ = std::filesystem::absolute(options.root);
    const bool systemRoot = root_.empty();
    etc_ = (systemRoot ? std::filesystem::path("/") : root_) / "etc";
    utmp_ = systemRoot ? std::filesystem::path(_PATH_UTMPX) : root_ / "var/run/utmp";
    procfs_ = !options.procfs.empty() ? options.procfs : systemRoot ? std::filesystem::path("/proc") : root_ / "proc";
    // Only the machine's own accounts have sessions logind knows about.
    useLogind_ = systemRoot && ::access("/run/systemd/system", F_OK) == 0 && ::access("/run/systemd/seats", F_OK) == 0;
  }

  core::Result<std::vector<std::string>> ListAccounts() override {
    auto all = readPasswd();
    if (!all) return core::Fail(all.error());
    const LoginIdRange range = loginRange();
    std::vector<std::string> names;
    for (const auto& e : (*all)->entries) {
      if (inReach(e, range)) names.push_back(e.name);
    }
    return names;
  }

  core::Result<std::optional<AccountDetails>> GetAccount(std::string_view name) override {
    auto e = lookup(name);
    if (!e) return core::Fail(e.error());
    if (!*e) return std::optional<AccountDetails>();
    auto expire = expiryOf((*e)->name);
    if (!expire) return core::Fail(expire.error());
    return std::optional<AccountDetails>(AccountDetails{(*e)->name, gecosFullName((*e)->gecos), expired(*expire)});
  }

  core::Status SetAccountDisabled(std::string_view name, bool disabled) override {
    auto account = existing(name);
    if (!account) return core::Fail(account.error());
    auto expire = expiryOf(account->name);
    if (!expire) return core::Fail(expire.error());
    // Only a date that has passed disables; a date still to come, which an administrator set,
    // is kept by enabling, and a date already past is kept by disabling.
    if (expired(*expire) == disabled) return core::Ok();
    auto run = usermod({"--expiredate", disabled ? std::string(kExpiredDate) : std::string()}, account->name);
    if (!run) return core::Fail(run.error());
    return core::Ok();
  }

  core::Status SetFullName(std::string_view name, std::string_view fullName) override {
    auto account = existing(name);
    if (!account) return core::Fail(account.error());
    if (gecosFullName(account->gecos) == fullName) return core::Ok();
    auto run = usermod({"--comment", withFullName(account->gecos, fullName)}, account->name);
    if (!run) return core::Fail(run.error());
    return core::Ok();
  }

  // One look at the account files (as they are cached), then at most one usermod run that makes
  // every part that differs: the comment, the supplementary groups and the expiry date.
  AccountUpdateResult UpdateAccount(std::string_view name, const AccountUpdate& update) override {
    AccountUpdateResult r;
    auto account = existing(name);
    if (!account) {
      const core::Status failed = core::Fail(account.error());
      if (update.fullName) r.fullName = failed;
      if (update.move) r.leave = failed;
      if (update.disabled) r.disabled = failed;
      return r;
    }
    if (update.move) {
      // A member given as another account than the one updated takes the calls one by one.
      std::string_view member = update.move->member;
      if (auto slash = member.rfind('\\'); slash != std::string_view::npos) member = member.substr(slash + 1);
      auto moved = existing(member);
      if (!moved || moved->name != account->name) return IAccounts::UpdateAccount(name, update);
    }

    std::vector<std::string> options;
    std::vector<core::Status*> carried;  // the parts the usermod run makes
    if (update.fullName && gecosFullName(account->gecos) != *update.fullName) {
      options.insert(options.end(), {"--comment", withFullName(account->gecos, *update.fullName)});
      carried.push_back(&r.fullName);
    }

    std::optional<long long> leftAdminGid;  // processes carrying it are ended after the run
    if (update.move) {
      auto groups = planMove(*account, *update.move, r, leftAdminGid);
      if (groups) {
        options.insert(options.end(), groups->begin(), groups->end());
        carried.push_back(&r.leave);
        carried.push_back(&r.join);
      }
    }

    if (update.disabled) {
      if (auto expire = expiryOf(account->name); !expire) {
        r.disabled = core::Fail(expire.error());
      } else if (expired(*expire) != *update.disabled) {
        // As SetAccountDisabled: a date still to come is kept by enabling, one already past by
        // disabling.
        options.insert(options.end(),
                       {"--expiredate", *update.disabled ? std::string(kExpiredDate) : std::string()});
        carried.push_back(&r.disabled);
      }
    }

    if (!options.empty()) {
      if (auto st = usermod(std::move(options), account->name); !st) {
        for (core::Status* part : carried) {
          if (*part) *part = st;
        }
      }
    }
    if (leftAdminGid && r.leave) {
      // Running processes keep the groups they started with; an administrator's must not.
      if (auto st = endProcessesWithGroup(*account, *leftAdminGid); !st) r.leave = st;
    }
    return r;
  }

  core::Result<RenameResult> RenameAccount(std::string_view oldName, std::string_view newName) override {
    auto from = existing(oldName);
    if (!from) return core::Fail(from.error());
    auto holder = lookup(newName);
    // A system account's name is refused outright: "taken" would let the caller move it aside.
    if (!holder) return core::Fail(holder.error());
    if (*holder && (*holder)->name != from->name) return RenameResult::kNameTaken;
    if (!IsSafeAccountName(newName)) return core::Fail(unsafeName(newName));
    if (auto st = waitForNoProcesses(*from); !st) return core::Fail(st.error());
    auto run = runUsermod({"--login", std::string(newName)}, from->name);
    if (!run) return core::Fail(run.error());
    if (run->exitCode == kUsermodNameInUse) return RenameResult::kNameTaken;
    if (run->exitCode != 0) return core::Fail(toolFailed(*run));
    return RenameResult::kRenamed;
  }

  core::Result<std::vector<std::string>> LocalGroupsOf(std::string_view name) override {
    auto account = existing(name);
    if (!account) return core::Fail(account.error());
    auto groups = readGroups();
    if (!groups) return core::Fail(groups.error());
    // No nesting on Linux: the primary group and every group listing the account.
    std::vector<std::string> out;
    for (const auto& g : **groups) {
      if (g.gid == account->gid || std::find(g.members.begin(), g.members.end(), account->name) != g.members.end()) {
        out.push_back(g.name);
      }
    }
    return out;
  }

  core::Result<MemberChange> AddGroupMember(std::string_view group, std::string_view member) override {
    return changeMember(group, member, true);
  }

  core::Result<MemberChange> DeleteGroupMember(std::string_view group, std::string_view member) override {
    return changeMember(group, member, false);
  }

  core::Result<std::vector<AccountSession>> ListSessions() override {
    if (useLogind_) {
      auto loginctl = tool(kLoginctl);
      if (!loginctl) return core::Fail(loginctl.error());
      auto run = RunTool(*loginctl, {"list-sessions", "--no-legend", "--no-pager"}, limit_);
      if (!run) return core::Fail(run.error());
      if (run->exitCode != 0) return core::Fail(toolFailed(*run));
      return ParseSessionList(run->output);
    }
    return utmpSessions();
  }

  core::Status EndSession(const AccountSession& session) override {
    if (!session.userName.empty()) {
      if (auto e = lookup(session.userName); !e) return core::Fail(e.error());
    }
    if (useLogind_) {
      if (!safeSessionId(session.id)) return core::Fail(core::Errorf("invalid session id {}", session.id));
      auto loginctl = tool(kLoginctl);
      if (!loginctl) return core::Fail(loginctl.error());
      auto run = RunTool(*loginctl, {"terminate-session", "--", session.id}, limit_);
      if (!run) return core::Fail(run.error());
      if (run->exitCode != 0) return core::Fail(toolFailed(*run));
      return core::Ok();
    }
    return endUtmpSession(session);
  }

  core::Result<std::string> ComputerName() override {
    std::string name = HostName();
    if (name.empty()) return core::Fail("the host name is not available");
    return name;
  }

  core::Result<std::string> AdminsGroupName() override {
    auto groups = readGroups();
    if (!groups) return core::Fail(groups.error());
    for (auto want : {kSudoGroup, kWheelGroup}) {
      if (findGroup(**groups, want) != nullptr) return std::string(want);
    }
    return core::Fail(core::Errorf("neither a {} nor a {} group exists", kSudoGroup, kWheelGroup));
  }

  core::Result<std::string> UsersGroupName() override {
    auto groups = readGroups();
    if (!groups) return core::Fail(groups.error());
    if (findGroup(**groups, kUsersGroup) != nullptr) return std::string(kUsersGroup);
    return core::Fail(core::Errorf("no {} group exists", kUsersGroup));
  }

  // Root is the only account with every right here, and it is a system account.
  core::Result<std::optional<AccountDetails>> BuiltinAdministrator() override { return std::optional<AccountDetails>(); }
  core::Status SetBuiltinAdministratorDisabled(bool) override {
    return core::Fail("this system has no built-in administrator account in the agent's reach");
  }

 private:
  static constexpr int kUsermodNameInUse = 9;
  enum Tool { kUsermod, kLoginctl };

  core::Result<std::shared_ptr<const PasswdFile>> readPasswd() {
    const auto path = etc_ / "passwd";
    return passwd_.Get(path, [&]() -> core::Result<PasswdFile> {
      auto entries = readEntries<passwd, PasswdEntry>(path, ::fgetpwent_r, [](const passwd& p) {
        return PasswdEntry{p.pw_name, static_cast<long long>(p.pw_uid), static_cast<long long>(p.pw_gid),
                           p.pw_gecos != nullptr ? p.pw_gecos : ""};
      });
      if (!entries) return core::Fail(entries.error());
      if (!*entries) return core::Fail(fileError("open", path, ENOENT));
      return PasswdFile(std::move(**entries));
    });
  }

  core::Result<std::shared_ptr<const std::vector<GroupEntry>>> readGroups() {
    const auto path = etc_ / "group";
    return groups_.Get(path, [&]() -> core::Result<std::vector<GroupEntry>> {
      auto entries = readEntries<group, GroupEntry>(path, ::fgetgrent_r, [](const group& g) {
        GroupEntry e{g.gr_name, static_cast<long long>(g.gr_gid), {}};
        for (char** m = g.gr_mem; m != nullptr && *m != nullptr; ++m) e.members.emplace_back(*m);
        return e;
      });
      if (!entries) return core::Fail(entries.error());
      if (!*entries) return core::Fail(fileError("open", path, ENOENT));
      return std::move(**entries);
    });
  }

  // The account's expiry day, -1 for none (also when there is no shadow file or entry).
  core::Result<long long> expiryOf(const std::string& name) {
    using Expiries = std::optional<std::unordered_map<std::string, long long>>;
    const auto path = etc_ / "shadow";
    auto expiries = shadow_.Get(path, [&]() -> core::Result<Expiries> {
      auto entries = readEntries<spwd, std::pair<std::string, long long>>(
          path, ::fgetspent_r, [](const spwd& s) { return std::pair<std::string, long long>(s.sp_namp, s.sp_expire); });
      if (!entries) return core::Fail(entries.error());
      if (!*entries) return Expiries();
      // The first entry of a name counts, as for the C library's own look-up.
      Expiries out(std::in_place);
      for (auto& [n, expire] : **entries) out->emplace(std::move(n), expire);
      return out;
    });
    if (!expiries) return core::Fail(expiries.error());
    if (!**expiries) return -1LL;
    const auto& byName = ***expiries;
    auto it = byName.find(name);
    return it == byName.end() ? -1LL : it->second;
  }

  // The exact name, else the first that differs only in ASCII letter case: account names are
  // compared without regard to case everywhere else.
  static const PasswdEntry* resolve(const PasswdFile& all, std::string_view name) {
    if (auto it = all.byName.find(std::string(name)); it != all.byName.end()) return &all.entries[it->second];
    if (auto it = all.byFolded.find(lower(name)); it != all.byFolded.end()) return &all.entries[it->second];
    return nullptr;
  }

  static const GroupEntry* findGroup(const std::vector<GroupEntry>& groups, std::string_view name) {
    for (const auto& g : groups) {
      if (g.name == name) return &g;
    }
    return nullptr;
  }

  static core::Error notFound(std::string_view name) { return core::Errorf("no account named {}", name); }
  static core::Error unsafeName(std::string_view name) {
    return core::Errorf("{} cannot be handed to the account tools as a name", core::Quoted{name});
  }
  static core::Error toolFailed(const ToolRun& run) {
    return core::Errorf("exit status {}: {}", run.exitCode, trimOutput(run.output));
  }

  LoginIdRange loginRange() {
    const auto path = etc_ / "login.defs";
    auto range = loginDefs_.Get(path, [&]() -> core::Result<LoginIdRange> {
      LoginIdRange parsed;
      std::ifstream defs(path, std::ios::binary);
      if (defs) parsed = ParseLoginDefs(std::string(std::istreambuf_iterator<char>(defs), {}));
      return parsed;
    });
    return range ? **range : LoginIdRange{};
  }

  // The accounts ListAccounts lists: the login id range and "guest".
  static bool inReach(const PasswdEntry& e, const LoginIdRange& range) {
    return (e.uid >= range.min && e.uid <= range.max) || e.name == kGuest;
  }

  // The normal account of this name, nullopt when there is none, a failure when a system
  // account holds the name.
  core::Result<std::optional<PasswdEntry>> lookup(std::string_view name) {
    auto all = readPasswd();
    if (!all) return core::Fail(all.error());
    const PasswdEntry* e = resolve(**all, name);
    if (e == nullptr) return std::optional<PasswdEntry>();
    if (!inReach(*e, loginRange())) {
      return core::Fail(core::Wrapf(kErrSystemAccount, "{} is {}", e->name, kErrSystemAccount.Message()));
    }
    return std::optional<PasswdEntry>(*e);
  }

  core::Result<PasswdEntry> existing(std::string_view name) {
    auto e = lookup(name);
    if (!e) return core::Fail(e.error());
    if (!*e) return core::Fail(notFound(name));
    return std::move(**e);
  }

  core::Result<std::filesystem::path> tool(Tool which) {
    auto path = which == kUsermod ? findTool({"/usr/sbin/usermod", "/sbin/usermod"})
                                  : findTool({"/usr/bin/loginctl", "/bin/loginctl"});
    if (!path) return core::Fail(core::Errorf("{} is not installed", which == kUsermod ? "usermod" : "loginctl"));
    return *path;
  }

  // usermod [--prefix ROOT] OPTIONS -- NAME, with every name checked first.
  core::Result<ToolRun> runUsermod(std::vector<std::string> options, const std::string& name) {
    if (!IsSafeAccountName(name)) return core::Fail(unsafeName(name));
    auto usermodPath = tool(kUsermod);
    if (!usermodPath) return core::Fail(usermodPath.error());
    std::vector<std::string> args;
    if (!root_.empty()) {
      args.push_back("--prefix");
      args.push_back(root_.string());
    }
    for (auto& o : options) args.push_back(std::move(o));
    args.push_back("--");
    args.push_back(name);
    auto run = RunTool(*usermodPath, args, limit_);
    // Whatever the run did, a snapshot must see the files as they are after it.
    snapshot.seen.clear();
    return run;
  }

  core::Status usermod(std::vector<std::string> options, const std::string& name) {
    auto run = runUsermod(std::move(options), name);
    if (!run) return core::Fail(run.error());
    if (run->exitCode != 0) return core::Fail(toolFailed(*run));
    return core::Ok();
  }

  core::Result<MemberChange> changeMember(std::string_view group, std::string_view member, bool add) {
    // "COMPUTER\name": the machine part names this machine, the account is what follows.
    if (auto slash = member.rfind('\\'); slash != std::string_view::npos) member = member.substr(slash + 1);
    if (!IsSafeAccountName(group)) return core::Fail(unsafeName(group));
    auto account = existing(member);
    if (!account) return core::Fail(account.error());
    auto groups = readGroups();
    if (!groups) return core::Fail(groups.error());
    const GroupEntry* g = findGroup(**groups, group);
    if (g == nullptr) return core::Fail(core::Errorf("no group named {}", group));
    const bool listed = std::find(g->members.begin(), g->members.end(), account->name) != g->members.end();
    const bool primary = g->gid == account->gid;
    if (add) {
      if (listed || primary) return MemberChange::kAlreadyMember;
      if (auto st = usermod({"--append", "--groups", g->name}, account->name); !st) return core::Fail(st.error());
      return MemberChange::kChanged;
    }
    if (primary && g->name != kUsersGroup) {
      // Leaving the account in the group while reporting it removed would grant a privilege
      // the directory took away.
      return core::Fail(core::Errorf("{} is the primary group of {} and cannot be left", g->name, account->name));
    }
    MemberChange outcome = primary ? MemberChange::kPrimaryKept : MemberChange::kNotMember;
    if (listed) {
      if (auto st = usermod({"--remove", "--groups", g->name}, account->name); !st) return core::Fail(st.error());
      if (!primary) outcome = MemberChange::kChanged;
    }
    // Running processes keep the groups they started with; an administrator's must not.
    if (listed && !primary && (g->name == kSudoGroup || g->name == kWheelGroup)) {
      if (auto st = endProcessesWithGroup(*account, g->gid); !st) return core::Fail(st.error());
    }
    return outcome;
  }

  // The usermod options that move the account from one group to another, nullopt when its
  // groups already are as wanted (or a part failed: that part's failure goes into r). Leaving
  // and joining follow changeMember: the primary group counts as membership, the users group may
  // stay primary, and the join is not made when leaving fails. leftAdminGid is set when the
  // account must not keep processes that carry the administrators group.
  std::optional<std::vector<std::string>> planMove(const PasswdEntry& account, const AccountUpdate::Move& move,
                                                   AccountUpdateResult& r, std::optional<long long>& leftAdminGid) {
    auto groups = readGroups();
    if (!groups) {
      r.leave = core::Fail(groups.error());
      return std::nullopt;
    }
    // The supplementary groups as they are, in the file's order.
    std::vector<std::string> current;
    for (const auto& g : **groups) {
      if (std::find(g.members.begin(), g.members.end(), account.name) != g.members.end()) current.push_back(g.name);
    }
    std::vector<std::string> wanted = current;
    auto find = [&](const std::string& group) -> core::Result<const GroupEntry*> {
      if (!IsSafeAccountName(group)) return core::Fail(unsafeName(group));
      const GroupEntry* g = findGroup(**groups, group);
      if (g == nullptr) return core::Fail(core::Errorf("no group named {}", group));
      return g;
    };
    std::optional<std::string> removed, added;

    auto leave = find(move.leave);
    if (!leave) {
      r.leave = core::Fail(leave.error());
      return std::nullopt;
    }
    const GroupEntry* from = *leave;
    const bool fromPrimary = from->gid == account.gid;
    if (fromPrimary && from->name != kUsersGroup) {
      // Leaving the account in the group while reporting it removed would grant a privilege
      // the directory took away.
      r.leave = core::Fail(core::Errorf("{} is the primary group of {} and cannot be left", from->name, account.name));
      return std::nullopt;
    }
    if (std::erase(wanted, from->name) > 0) removed = from->name;
    // Only a demotion made now ends processes: looking through the process table costs
    // milliseconds, too much for every sync of an account that is already no administrator.
    if (removed && (from->name == kSudoGroup || from->name == kWheelGroup)) leftAdminGid = from->gid;

    auto join = find(move.join);
    if (!join) {
      r.join = core::Fail(join.error());
    } else {
      const GroupEntry* to = *join;
      const bool listed = std::find(wanted.begin(), wanted.end(), to->name) != wanted.end();
      if (!listed && to->gid != account.gid) {
        wanted.push_back(to->name);
        added = to->name;
      }
    }

    if (!removed && !added) return std::nullopt;
    if (!removed) return std::vector<std::string>{"--append", "--groups", *added};
    if (!added) return std::vector<std::string>{"--remove", "--groups", *removed};
    // Both in one run: the whole new list of supplementary groups.
    std::string list;
    for (const auto& g : wanted) {
      if (!list.empty()) list += ',';
      list += g;
    }
    return std::vector<std::string>{"--groups", list};
  }

  struct UtmpSession {
    pid_t pid;
    std::string user;
  };

  // Live user sessions of the utmp records; a missing file is no sessions.
  core::Result<std::vector<UtmpSession>> readUtmp() {
    std::ifstream in(utmp_, std::ios::binary);
    if (!in) {
      if (!std::filesystem::exists(utmp_)) return std::vector<UtmpSession>();
      return core::Fail(fileError("open", utmp_, EACCES));
    }
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    std::vector<UtmpSession> out;
    for (std::size_t off = 0; off + sizeof(utmpx) <= bytes.size(); off += sizeof(utmpx)) {
      utmpx rec;
      std::memcpy(&rec, bytes.data() + off, sizeof rec);
      if (rec.ut_type != USER_PROCESS || rec.ut_pid <= 1) continue;
      // Records of sessions whose process is gone are left behind by crashes.
      if (::kill(rec.ut_pid, 0) != 0 && errno == ESRCH) continue;
      out.push_back(UtmpSession{rec.ut_pid, std::string(rec.ut_user, ::strnlen(rec.ut_user, sizeof rec.ut_user))});
    }
    return out;
  }

  core::Result<std::vector<AccountSession>> utmpSessions() {
    auto records = readUtmp();
    if (!records) return core::Fail(records.error());
    std::vector<AccountSession> out;
    for (const auto& r : *records) out.push_back(AccountSession{std::to_string(r.pid), r.user});
    return out;
  }

  core::Status endUtmpSession(const AccountSession& session) {
    long long value = 0;
    auto [end, ec] = std::from_chars(session.id.data(), session.id.data() + session.id.size(), value);
    if (ec != std::errc() || end != session.id.data() + session.id.size() || value <= 1) {
      return core::Fail(core::Errorf("invalid session id {}", session.id));
    }
    const auto pid = static_cast<pid_t>(value);
    // Only a session that is still recorded: the id may have been reused since it was listed.
    auto records = readUtmp();
    if (!records) return core::Fail(records.error());
    if (std::none_of(records->begin(), records->end(), [&](const UtmpSession& r) { return r.pid == pid; })) {
      return core::Fail(core::Errorf("session {} has ended", session.id));
    }
    std::vector<pid_t> targets{pid};
    const pid_t sid = ::getsid(pid);
    if (sid == pid && sid != ::getsid(0)) {
      // The session leader: hang up every process of its session.
      std::error_code ec2;
      for (const auto& entry : std::filesystem::directory_iterator("/proc", ec2)) {
        const std::string n = entry.path().filename().string();
        long long p = 0;
        auto [e, err] = std::from_chars(n.data(), n.data() + n.size(), p);
        if (err != std::errc() || e != n.data() + n.size() || p <= 1 || p == pid) continue;
        if (::getsid(static_cast<pid_t>(p)) == sid) targets.push_back(static_cast<pid_t>(p));
      }
    }
    if (::kill(pid, SIGHUP) != 0) return core::Fail(core::Errorf("kill {}: {}", pid, std::strerror(errno)));
    for (pid_t t : targets) {
      if (t != pid) ::kill(t, SIGHUP);
      ::kill(t, SIGCONT);
      ::kill(t, SIGTERM);
    }
    return core::Ok();
  }

  // --- processes ---

  struct ProcessEntry {
    pid_t pid = 0;
    std::vector<long long> uids;    // real, effective, saved, file system
    std::vector<long long> groups;  // supplementary groups
  };

  static std::vector<long long> numbers(std::string_view text) {
    std::vector<long long> out;
    std::size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      long long v = 0;
      auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), v);
      if (ec != std::errc()) break;
      out.push_back(v);
      i = static_cast<std::size_t>(end - text.data());
    }
    return out;
  }

  // The live processes of the table (zombies have ended and are left out).
  std::vector<ProcessEntry> processes() {
    std::vector<ProcessEntry> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(procfs_, ec)) {
      const std::string n = entry.path().filename().string();
      long long pid = 0;
      auto [end, err] = std::from_chars(n.data(), n.data() + n.size(), pid);
      if (err != std::errc() || end != n.data() + n.size() || pid <= 1) continue;
      std::ifstream in(entry.path() / "status");
      if (!in) continue;  // ended meanwhile
      ProcessEntry p;
      p.pid = static_cast<pid_t>(pid);
      bool live = true;
      for (std::string line; std::getline(in, line);) {
        std::string_view l(line);
        if (l.starts_with("State:")) {
          const auto state = l.substr(6).find_first_not_of(" \t");
          if (state != std::string_view::npos && (l[6 + state] == 'Z' || l[6 + state] == 'X')) live = false;
        } else if (l.starts_with("Uid:")) {
          p.uids = numbers(l.substr(4));
        } else if (l.starts_with("Groups:")) {
          p.groups = numbers(l.substr(7));
        }
      }
      if (live && !p.uids.empty()) out.push_back(std::move(p));
    }
    return out;
  }

  // The live processes running as uid (real, effective or saved), and if gid is given only
  // those that carry it among their groups.
  std::vector<pid_t> processesOf(long long uid, std::optional<long long> gid = std::nullopt) {
    std::vector<pid_t> out;
    for (const auto& p : processes()) {
      const bool asUser = std::find(p.uids.begin(), p.uids.begin() + std::min<std::size_t>(3, p.uids.size()), uid) !=
                          p.uids.begin() + std::min<std::size_t>(3, p.uids.size());
      if (!asUser || p.pid == ::getpid()) continue;
      if (gid && std::find(p.groups.begin(), p.groups.end(), *gid) == p.groups.end()) continue;
      out.push_back(p.pid);
    }
    return out;
  }

  // Waits until until() holds, at most processWait_; false on time-out, the stop error when
  // the service stops first.
  template <typename Until>
  core::Result<bool> waitUntil(Until until) {
    const auto deadline = std::chrono::steady_clock::now() + processWait_;
    std::mutex m;
    std::condition_variable_any cv;
    for (;;) {
      if (until()) return true;
      if (stop_.stop_requested()) return core::Fail(core::kServiceAborted);
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      std::unique_lock lock(m);
      const auto step = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50));
      cv.wait_for(lock, stop_, step, [] { return false; });
    }
  }

  // The account tools refuse to rename an account with running processes: after the sign-out
  // they get a bounded time to end.
  core::Status waitForNoProcesses(const PasswdEntry& account) {
    std::size_t left = 0;
    auto done = waitUntil([&] {
      left = processesOf(account.uid).size();
      return left == 0;
    });
    if (!done) return core::Fail(core::Wrapf(done.error(), "waiting for the processes of {}: {}", account.name, done.error()));
    if (!*done) {
      return core::Fail(core::Errorf("{} still has {} running process(es) after {}", account.name, left,
                                     core::Dur(processWait_)));
    }
    return core::Ok();
  }

  // Processes of the account that still carry a group it has left: asked to end, then killed.
  core::Status endProcessesWithGroup(const PasswdEntry& account, long long gid) {
    auto pids = processesOf(account.uid, gid);
    if (pids.empty()) return core::Ok();
    for (pid_t pid : pids) ::kill(pid, SIGTERM);
    auto done = waitUntil([&] { return processesOf(account.uid, gid).empty(); });
    for (pid_t pid : processesOf(account.uid, gid)) ::kill(pid, SIGKILL);
    if (!done) return core::Fail(core::Wrapf(done.error(), "ending the processes of {}: {}", account.name, done.error()));
    return core::Ok();
  }

  CachedFile<PasswdFile> passwd_;
  CachedFile<std::vector<GroupEntry>> groups_;
  CachedFile<std::optional<std::unordered_map<std::string, long long>>> shadow_;
  CachedFile<LoginIdRange> loginDefs_;
  std::filesystem::path root_;  // empty: the machine's own files
  std::filesystem::path etc_;
  std::filesystem::path utmp_;
  std::filesystem::path procfs_;
  bool useLogind_ = false;
  std::chrono::milliseconds limit_;
  std::chrono::milliseconds processWait_;
  std::stop_token stop_;
};

}  // namespace

std::unique_ptr<IAccounts> NewSystemAccounts(const AccountsOptions& options) {
  return std::make_unique<LinuxAccounts>(options);
}

AccountsOptions SystemAccountsOptions() {
  AccountsOptions options;
  if (const char* root = std::getenv("ORBIX_ACCOUNTS_ROOT"); root != nullptr && *root != '\0') options.root = root;
  return options;
}

std::unique_ptr<IAccounts> NewSystemAccounts(std::stop_token stop) {
  auto options = SystemAccountsOptions();
  options.stop = std::move(stop);
  return NewSystemAccounts(options);
}

AccountsSnapshot::AccountsSnapshot() { ++snapshot.depth; }

AccountsSnapshot::~AccountsSnapshot() {
  if (--snapshot.depth == 0) snapshot.seen.clear();
}

}  // namespace platform
