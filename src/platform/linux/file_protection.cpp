/*
 * Works on who may reach files: it grants named accounts access through POSIX access lists,
 * narrows trees to their owner, and checks or creates the data folder with the folders above it.
 * Grants first turn account names into numeric ids from the passwd and group files under the
 * accounts root, then edit a copy of the access list in memory and write it back whole. Narrowing
 * goes entry by entry through open descriptors, while the folder checks go from the top down and
 * refuse what another user could change. Nothing is cached between calls, but the accounts root
 * comes from the environment and the file-creation mask is shared by the whole process.
 */
#include "platform/file_protection.hpp"
#include "platform/linux/file_protection_linux.hpp"

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace platform {
namespace fs = std::filesystem;
namespace {

// The code is passed in rather than read from errno here, so a caller that must close a descriptor
// first can save it and still report the right cause.
core::Error sysError(std::string_view op, const fs::path& path, int code) {
  return core::Errorf("{} {}: {}", op, path.string(), std::strerror(code));
}

// Lists from libacl must go back through acl_free. unique_ptr does not call the deleter for null,
// so a failed acl_get_file can be stored directly and tested afterwards.
struct AclFree {
  void operator()(acl_t a) const { acl_free(a); }
};
using Acl = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Folds only the ASCII letters A to Z, whatever the locale; other bytes must match exactly.
// "Admin" equals "aDMIN", but accented letters in different case do not match.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Scans one account file; exact name first, else the only case-insensitive match.
template <typename Entry, typename Next, typename NameOf, typename IdOf>
core::Result<std::optional<std::uint32_t>> scanAccounts(const fs::path& file, std::string_view name, Next next,
                                                        NameOf nameOf, IdOf idOf) {
  // The "e" sets close-on-exec, so a program started meanwhile does not inherit the file. A
  // missing file counts as having no accounts, while any other open error fails the lookup.
  std::unique_ptr<std::FILE, FileClose> f(std::fopen(file.c_str(), "re"));
  if (!f) {
    if (errno == ENOENT) return std::optional<std::uint32_t>{};
    return core::Fail(sysError("open", file, errno));
  }
  std::vector<char> buf(16384);
  Entry entry;
  Entry* result = nullptr;
  std::optional<std::uint32_t> folded;
  int folds = 0;
  for (;;) {
    int rc = next(f.get(), &entry, buf.data(), buf.size(), &result);
    // The entry's strings did not fit the buffer: double it (16384, 32768, ...) and ask for the
    // same entry again.
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr) break;
    std::string_view n = nameOf(entry);
    // An exact match ends the scan at once, even if entries differing only in case came earlier.
    if (n == name) return std::optional<std::uint32_t>{idOf(entry)};
    if (equalFold(n, name)) {
      folded = idOf(entry);
      ++folds;
    }
  }
  // With "Bob" and "BOB" in the file, a search for "bob" counts two folds and finds nothing, as
  // choosing either could give access to the wrong account. A search for "BOB" still succeeds
  // through the exact match.
  if (folds == 1) return folded;
  return std::optional<std::uint32_t>{};
}

// On a folder, execute means passing through it, so any right brings it along: write alone becomes
// write and execute. On a file, search is ignored and execute is never given.
acl_perm_t permsFor(const AclGrant& g, bool dir) {
  acl_perm_t p = 0;
  if (g.read) p |= ACL_READ;
  if (g.write) p |= ACL_WRITE;
  if (dir && (g.read || g.write || g.search)) p |= ACL_EXECUTE;
  return p;
}

// Adds perms to the named entry for account, creating the entry when missing.
core::Status grant(Acl& acl, const AccountId& account, acl_perm_t perms) {
  const acl_tag_t tag = account.isGroup ? ACL_GROUP : ACL_USER;
  acl_entry_t entry = nullptr;
  bool found = false;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl.get(), which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t t;
    if (acl_get_tag_type(entry, &t) != 0 || t != tag) continue;
    // The qualifier is a copy allocated by libacl, so it is freed before the loop goes on or
    // stops. After a match, entry still points at the found entry for the code below.
    auto* q = static_cast<id_t*>(acl_get_qualifier(entry));
    if (q == nullptr) continue;
    found = *q == account.id;
    acl_free(q);
    if (found) break;
  }
  acl_t raw = acl.get();
  if (!found) {
    // Creating an entry may move the list in memory and change raw. The old pointer is then
    // released, not freed, and the new one taken over; on failure the smart pointer still owns the
    // unchanged list.
    if (acl_create_entry(&raw, &entry) != 0) return core::Fail(core::Errorf("acl_create_entry: {}", std::strerror(errno)));
    acl.release();
    acl.reset(raw);
    id_t id = account.id;
    if (acl_set_tag_type(entry, tag) != 0 || acl_set_qualifier(entry, &id) != 0) {
      return core::Fail(core::Errorf("acl entry: {}", std::strerror(errno)));
    }
    // A new entry starts with no rights, so it ends up with exactly those asked for.
    acl_permset_t empty;
    if (acl_get_permset(entry, &empty) != 0 || acl_clear_perms(empty) != 0) {
      return core::Fail(core::Errorf("acl entry: {}", std::strerror(errno)));
    }
  }
  acl_permset_t set;
  if (acl_get_permset(entry, &set) != 0) return core::Fail(core::Errorf("acl_get_permset: {}", std::strerror(errno)));
  // Rights are only added. An entry holding read that is granted write ends with both, and two
  // grants for one account in the same call add up.
  for (acl_perm_t p : {ACL_READ, ACL_WRITE, ACL_EXECUTE}) {
    if ((perms & p) != 0 && acl_add_perm(set, p) != 0) return core::Fail(core::Errorf("acl_add_perm: {}", std::strerror(errno)));
  }
  if (acl_set_permset(entry, set) != 0) return core::Fail(core::Errorf("acl_set_permset: {}", std::strerror(errno)));
  return core::Ok();
}

core::Status store(const fs::path& path, Acl& acl, acl_type_t type) {
  acl_t raw = acl.get();
  // A list with named entries needs a mask, which caps the named entries and the owning group. It
  // is computed as the union of their rights: group r-- with a named user rw- gives rw-. This may
  // also move the list, hence the change of pointer below.
  if (acl_calc_mask(&raw) != 0) return core::Fail(sysError("acl_calc_mask", path, errno));
  acl.release();
  acl.reset(raw);
  // Checked before writing, so a malformed list is reported as such and the file keeps its present
  // one.
  if (acl_valid(acl.get()) != 0) return core::Fail(core::Errorf("invalid access list for {}", path.string()));
  if (acl_set_file(path.c_str(), type, acl.get()) != 0) return core::Fail(sysError("acl_set_file", path, errno));
  return core::Ok();
}

}  // namespace

core::Result<bool> IsFileSystemEncrypted(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return core::Fail(sysError("open", path, errno));
  int flags = 0;
  int rc = ioctl(fd, FS_IOC_GETFLAGS, &flags);
  // Saved now, because statx and close below may overwrite errno.
  int err = errno;
  if (rc == 0) {
    close(fd);
    return (flags & FS_ENCRYPT_FL) != 0;
  }
  // File systems without inode flags: ask statx, which reports encryption everywhere.
  struct statx sx;
  std::memset(&sx, 0, sizeof sx);
  int src = statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx);
  int serr = errno;
  close(fd);
  // These four codes mean the file system or kernel does not offer the flags request, so the statx
  // answer is used. Any other code is a real failure and is reported even if statx worked.
  if (err != ENOTTY && err != EOPNOTSUPP && err != EINVAL && err != ENOSYS) {
    return core::Fail(sysError("get file flags", path, err));
  }
  if (src != 0) return core::Fail(sysError("statx", path, serr));
  // The mask tells whether the file system reports this attribute at all; without that bit the
  // answer is false.
  return (sx.stx_attributes_mask & STATX_ATTR_ENCRYPTED) != 0 && (sx.stx_attributes & STATX_ATTR_ENCRYPTED) != 0;
}

// Read from the environment at each call; an empty value counts as unset.
fs::path AccountsRoot() {
  const char* root = std::getenv("ORBIX_ACCOUNTS_ROOT");
  return fs::path(root != nullptr && *root != '\0' ? root : "/");
}

// Users come before groups, so a name found in both files gives the user, even when the user
// matches only by case and the group exactly. The group file is read only when no user was found.
core::Result<AccountId> LookupAccount(std::string_view name) {
  const fs::path root = AccountsRoot();
  auto user = scanAccounts<passwd>(
      root / "etc/passwd", name, fgetpwent_r, [](const passwd& p) { return std::string_view(p.pw_name); },
      [](const passwd& p) { return static_cast<std::uint32_t>(p.pw_uid); });
  if (!user) return core::Fail(user.error());
  if (*user) return AccountId{false, **user};
  auto group = scanAccounts<struct group>(
      root / "etc/group", name, fgetgrent_r, [](const struct group& g) { return std::string_view(g.gr_name); },
      [](const struct group& g) { return static_cast<std::uint32_t>(g.gr_gid); });
  if (!group) return core::Fail(group.error());
  if (*group) return AccountId{true, **group};
  return core::Fail(core::Errorf("account '{}' not found", name));
}

core::Status ApplyAclGrants(const fs::path& path, bool replace, std::span<const AclGrant> grants) {
  // All names are resolved before the path is touched, so one unknown account fails the call with
  // nothing changed. ids[i] belongs to grants[i] in both loops below.
  std::vector<AccountId> ids;
  for (const AclGrant& g : grants) {
    auto id = LookupAccount(g.accountName);
    if (!id) return core::Fail(id.error());
    ids.push_back(*id);
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return core::Fail(sysError("stat", path, errno));
  const bool dir = S_ISDIR(st.st_mode);

  // Replacing starts from a list made of the mode bits alone, which drops earlier named entries;
  // otherwise the grants are added to the current list.
  Acl access(replace ? acl_from_mode(st.st_mode) : acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
  if (!access) return core::Fail(sysError("acl_get_file", path, errno));
  for (std::size_t i = 0; i < grants.size(); ++i) {
    if (auto s = grant(access, ids[i], permsFor(grants[i], dir)); !s) return s;
  }
  // The access list is written before the default list is built, so a later failure leaves the new
  // access list in place.
  if (auto s = store(path, access, ACL_TYPE_ACCESS); !s) return s;
  if (!dir) return core::Ok();

  Acl def;
  if (!replace) {
    def.reset(acl_get_file(path.c_str(), ACL_TYPE_DEFAULT));
    if (!def) return core::Fail(sysError("acl_get_file", path, errno));
    // A folder without a default list yields an empty one. It is dropped here so that the loop
    // below builds a proper base from the mode, and only if some grant is inherited.
    if (acl_entries(def.get()) == 0) def.reset();
  }
  bool any = def != nullptr;
  for (std::size_t i = 0; i < grants.size(); ++i) {
    if (!grants[i].inherit) continue;
    if (!def) def.reset(acl_from_mode(st.st_mode));
    if (!def) return core::Fail(sysError("acl_from_mode", path, errno));
    if (auto s = grant(def, ids[i], permsFor(grants[i], dir)); !s) return s;
    any = true;
  }
  // No default list existed or was asked for. With replace, one left on the folder is deleted, or
  // new entries would go on inheriting its old grants.
  if (!any) {
    if (replace && acl_delete_def_file(path.c_str()) != 0) return core::Fail(sysError("acl_delete_def_file", path, errno));
    return core::Ok();
  }
  return store(path, def, ACL_TYPE_DEFAULT);
}

namespace {

// Empties the group-owner and other entries of an access list and recomputes its mask, which
// then covers exactly the named entries.
core::Status narrowAcl(Acl& acl, const fs::path& path) {
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl.get(), which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) return core::Fail(sysError("acl_get_tag_type", path, errno));
    // The owner's entry and the named users and groups keep their rights. The clearing must come
    // before the mask is computed, as the owning group's rights count towards it.
    if (tag != ACL_GROUP_OBJ && tag != ACL_OTHER) continue;
    acl_permset_t set;
    if (acl_get_permset(entry, &set) != 0 || acl_clear_perms(set) != 0 || acl_set_permset(entry, set) != 0) {
      return core::Fail(sysError("acl_set_permset", path, errno));
    }
  }
  acl_t raw = acl.get();
  if (acl_calc_mask(&raw) != 0) return core::Fail(sysError("acl_calc_mask", path, errno));
  acl.release();
  acl.reset(raw);
  return core::Ok();
}

// One file or folder, through a descriptor opened without following a link.
core::Status narrowOne(const fs::path& path) {
  // The type check and the changes below act on this descriptor, so swapping the name for
  // something else meanwhile cannot redirect them.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) return core::Ok();  // a link: neither followed nor changed
    return core::Fail(sysError("open", path, errno));
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) return core::Fail(sysError("stat", path, errno));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return core::Ok();
  Acl access(acl_get_fd(fd));
  // A result of 1 means the list holds more than the mode bits can express. The mode's group bits
  // then stand for the mask, so a plain chmod would cut off the named accounts as well.
  const bool extended = access && acl_equiv_mode(access.get(), nullptr) == 1;
  if (!extended) {
    // Mode 0644 becomes 0600 and 0755 becomes 0700; a file already closed to others is not
    // touched. This branch also serves when no access list could be read.
    if ((st.st_mode & 077) != 0 && fchmod(fd, st.st_mode & 07700) != 0) return core::Fail(sysError("chmod", path, errno));
  } else {
    if (auto s = narrowAcl(access, path); !s) return s;
    if (acl_set_fd(fd, access.get()) != 0) return core::Fail(sysError("acl_set_fd", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) return core::Ok();
  // What a folder's default list hands to new entries is narrowed the same way.
  Acl def(acl_get_file(fmt::format("/proc/self/fd/{}", fd).c_str(), ACL_TYPE_DEFAULT));
  if (!def || acl_entries(def.get()) <= 0) return core::Ok();
  if (auto s = narrowAcl(def, path); !s) return s;
  // acl_set_fd writes only the access list, so the default list goes through the descriptor's
  // /proc path, which still reaches the opened folder and not whatever has the name now.
  if (acl_set_file(fmt::format("/proc/self/fd/{}", fd).c_str(), ACL_TYPE_DEFAULT, def.get()) != 0) {
    return core::Fail(sysError("acl_set_file", path, errno));
  }
  return core::Ok();
}

}  // namespace

core::Status NarrowToOwner(const fs::path& path) {
  if (auto s = narrowOne(path); !s) return s;
  std::error_code ec;
  // The link itself is examined, so a path that is a link ends here with its target unchanged.
  if (!fs::is_directory(fs::symlink_status(path, ec))) return core::Ok();
  core::Status first;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) return core::Fail(core::Errorf("open {}: {}", path.string(), ec.message()));
  // Each folder is narrowed before the walk enters it; the owner's bits stay, so the owner can
  // still read it. Links to folders are not entered, which is the iterator's default.
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // A file removed meanwhile is no failure; any other failure is reported after the walk.
    std::error_code gone;
    if (auto s = narrowOne(it->path()); !s && first && fs::exists(fs::symlink_status(it->path(), gone))) first = s;
  }
  // Only the first failure is returned. One from an entry takes precedence over a broken walk, and
  // the entries after it are still narrowed.
  if (ec && first) first = core::Fail(core::Errorf("walk {}: {}", path.string(), ec.message()));
  return first;
}

namespace {

// A folder above the data folder that no other user can change: root's or this process's, and
// writable by nobody else unless it is root's and sticky (/tmp), where nobody may rename or
// remove what another user owns.
core::Status checkAbove(const fs::path& folder) {
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) return core::Fail(sysError("stat", folder, errno));
  if (st.st_uid != 0 && st.st_uid != geteuid())
    return core::Fail(core::Errorf("the folder {} above the data folder belongs to user {}, not root: refused",
                                   folder.string(), st.st_uid));
  // Root's 0755 passes, root's 0775 is refused, and root's 01777 passes through the sticky bit. A
  // sticky folder owned by this process's own non-root user is still refused when others can write
  // to it.
  if ((st.st_mode & 022) != 0 && !(st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0))
    return core::Fail(core::Errorf("the folder {} above the data folder is writable by other users (mode {:04o}): refused",
                                   folder.string(), st.st_mode & 07777));
  return core::Ok();
}

// Climbs to the top, where a path is its own parent; the check runs before that test, so "/" is
// examined too. It expects an absolute path.
core::Status checkChain(fs::path folder) {
  for (;; folder = folder.parent_path()) {
    if (auto st = checkAbove(folder); !st) return st;
    if (folder == folder.parent_path()) return core::Ok();
  }
}

}  // namespace

// Returns descriptions of the modes it corrected, empty when there was nothing to correct. Without
// create, a missing folder is no error: the call stops there and returns the repairs made so far.
core::Result<std::vector<std::string>> ProtectDataFolder(const fs::path& dataFolder, bool create) {
  std::vector<std::string> repairs;
  const fs::path d = fs::absolute(dataFolder).lexically_normal();
  // For /a/b/c, d is /a/b/c, maker is /a/b and base is /a. Base and everything above it are only
  // checked, while maker and d get the stricter treatment in the loop.
  const fs::path maker = d.parent_path(), base = maker.parent_path();
  std::error_code ec;
  if (create && !fs::exists(base, ec) && !fs::create_directories(base, ec) && ec)
    return core::Fail(core::Errorf("create folder {}: {}", base.string(), ec.message()));
  const fs::path real = fs::canonical(base, ec);
  if (ec) {
    if (!create && ec == std::errc::no_such_file_or_directory) return repairs;
    return core::Fail(core::Errorf("open {}: {}", base.string(), ec.message()));
  }
  // As named (a link in the way is followed) and with every link resolved.
  if (auto st = checkChain(base); !st) return core::Fail(st.error());
  // Both chains matter: whoever can change a folder holding a link on the way could redirect the
  // path, and whoever can change a folder above the real place could swap that.
  if (auto st = checkChain(real); !st) return core::Fail(st.error());
  // The parent comes first, so that it is closed to other users before the data folder inside it
  // is created or examined.
  for (const fs::path& folder : {maker, d}) {
    const bool isMaker = folder == maker;
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0) {
      if (errno != ENOENT) return core::Fail(sysError("stat", folder, errno));
      if (!create) return repairs;
      // EEXIST means another process created it in the meantime. That is accepted, since the lstat
      // and the checks below judge whatever is there now.
      if (mkdir(folder.c_str(), isMaker ? 0755 : 0700) != 0 && errno != EEXIST)
        return core::Fail(sysError("create folder", folder, errno));
      // The mode asked for, whatever the process's file-creation mask.
      if (isMaker && chmod(folder.c_str(), 0755) != 0) return core::Fail(sysError("chmod", folder, errno));
      if (lstat(folder.c_str(), &st) != 0) return core::Fail(sysError("stat", folder, errno));
    }
    // Seen only because lstat does not follow links; with stat, the link's target would be judged
    // instead.
    if (S_ISLNK(st.st_mode))
      return core::Fail(core::Errorf("{} is a link, not a folder of its own: refused (remove it)", folder.string()));
    if (!S_ISDIR(st.st_mode)) return core::Fail(core::Errorf("{} is not a folder", folder.string()));
    if (st.st_uid != 0 && st.st_uid != geteuid())
      return core::Fail(core::Errorf("{} belongs to user {}, not root: refused", folder.string(), st.st_uid));
    // Only the parent's mode is corrected: 0775 & 07755 gives 0755, which drops group and other
    // write and keeps the rest. The data folder's own mode is left as it is.
    if (isMaker && (st.st_mode & 022) != 0) {
      if (chmod(folder.c_str(), st.st_mode & 07755) != 0) return core::Fail(sysError("chmod", folder, errno));
      repairs.push_back(fmt::format("closed {} to writes by other users (mode {:04o} was {:04o})", folder.string(),
                                    st.st_mode & 07755, st.st_mode & 07777));
    }
  }
  return repairs;
}

// Always fails with the same error and uses neither argument, so callers must expect it on this
// platform.
core::Status AddEncryptedFileUser(const fs::path&, std::string_view) { return core::Fail(kNoPerAccountKeyGrant); }

// Applies to the whole process, threads included: a file asked for with 0666 is created with 0600.
// In a folder with a default access list, Linux uses that list instead of the mask.
void RestrictNewFileModes() { umask(077); }

core::Result<std::string> DescribeAcl(const fs::path& path, bool defaultList) {
  Acl acl(acl_get_file(path.c_str(), defaultList ? ACL_TYPE_DEFAULT : ACL_TYPE_ACCESS));
  if (!acl) return core::Fail(sysError("acl_get_file", path, errno));
  std::string out;
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl.get(), which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    // Entries for the owner, the owning group, others and the mask are left out, so a list with no
    // named accounts gives an empty string.
    if (acl_get_tag_type(entry, &tag) != 0 || (tag != ACL_USER && tag != ACL_GROUP)) continue;
    auto* q = static_cast<id_t*>(acl_get_qualifier(entry));
    if (q == nullptr) continue;
    id_t id = *q;
    acl_free(q);
    acl_permset_t set;
    if (acl_get_permset(entry, &set) != 0) continue;
    // One line per account in list order, with the numeric id, such as "user:1000:rw-". The rights
    // are those in the entry itself, which a narrower mask may still reduce in effect.
    out += fmt::format("{}:{}:{}{}{}\n", tag == ACL_USER ? "user" : "group", id, acl_get_perm(set, ACL_READ) == 1 ? 'r' : '-',
                       acl_get_perm(set, ACL_WRITE) == 1 ? 'w' : '-', acl_get_perm(set, ACL_EXECUTE) == 1 ? 'x' : '-');
  }
  return out;
}

}  // namespace platform
