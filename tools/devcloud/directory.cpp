/*
 * Holds one tenant's users in memory, mirrored in a JSON file, and answers device queries about
 * them. Load reads the file, fills in missing ids, turns plain passwords into verifiers and writes
 * the result back. Each later change follows one path under mu_: find the user with indexOf, edit
 * a copy of the whole directory, then call commit, which writes the copy to disk before it
 * replaces data_. A user's version rises with each change, and devices receive it in the user
 * info.
 */
#include "devcloud/directory.hpp"

#include <openssl/crypto.h>

#include "core/format.hpp"
#include "devcloud/files.hpp"
#include "devcloud/log.hpp"
#include "srp/password.hpp"
#include "utils/files.hpp"

namespace devcloud {
namespace {

// Clearing alone only sets the length to zero and leaves the characters in memory, so they are
// overwritten first.
void Forget(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

core::Error UnknownUser(std::string_view user) { return core::Errorf("unknown user {}", core::Quoted{user}); }

}  // namespace

std::string EncodeDirectory(const DirectoryFile& data) {
  core::json::Json j = core::json::ToJson(data);
  // Plain passwords are accepted in the input file but are not written out again. The loop needs a
  // reference, as erasing from a copy would leave j unchanged.
  for (auto& u : j["users"]) u.erase("password");
  return core::json::Dump(j) + "\n";
}

// Any error returns before the file is written, so a rejected directory stays on disk as it was.
// The file is rewritten only if it was missing, an id was generated or a password was converted; a
// second start with the same file therefore writes nothing.
core::Result<std::unique_ptr<Directory>> Directory::Load(std::filesystem::path file, int iterations,
                                                         std::string defaultTenant) {
  DirectoryFile data;
  data.tenant = std::move(defaultTenant);
  bool changed = false;
  if (utils::IsFileExist(file)) {
    auto text = ReadText(file);
    if (!text) return core::Fail(text.error());
    if (auto st = core::json::DecodeInto(*text, data); !st) {
      return core::Fail(core::Wrapf(st.error(), "directory '{}': {}", file.string(), st.error()));
    }
    OPENSSL_cleanse(text->data(), text->size());
  } else {
    changed = true;
  }
  // The path is moved from here, so later code must use dir->file_. The object starts with no
  // users, and they are added one at a time once checked.
  std::unique_ptr<Directory> dir(new Directory(std::move(file), iterations, DirectoryFile{data.tenant, {}}));
  for (auto& u : data.users) {
    if (u.username.empty()) return core::Fail("directory: a user has no username");
    if (u.id.empty()) {
      auto id = RandomId();
      if (!id) return core::Fail(id.error());
      u.id = *id;
      changed = true;
    }
    if (!u.password.empty()) {
      if (auto st = dir->setVerifier(u, u.password); !st) return core::Fail(st.error());
      Forget(u.password);
      changed = true;
    }
    // Compares against the users accepted so far, which covers each pair once: the second against
    // the first, the third against the first two. Ids generated above are checked as well.
    for (const auto& other : dir->data_.users) {
      if (other.id == u.id) return core::Fail(core::Errorf("directory: user id {} appears twice", core::Quoted{u.id}));
      if (SameName(other.username, u.username)) {
        return core::Fail(core::Errorf("directory: username {} appears twice", core::Quoted{u.username}));
      }
    }
    dir->data_.users.push_back(std::move(u));
  }
  if (changed) {
    if (auto st = WriteSecretFile(dir->file_, EncodeDirectory(dir->data_)); !st) return core::Fail(st.error());
  }
  LOG_INFO(Log(), "Directory of tenant {} loaded with {} users", core::Quoted{dir->data_.tenant}, dir->data_.users.size());
  return dir;
}

std::string Directory::Tenant() const {
  std::lock_guard lock(mu_);
  return data_.tenant;
}

// Includes the verifier, salt and TOTP key, as this is the form devices receive. Use Public for
// output that must not carry them.
protocol::UserInfo Directory::ToUserInfo(const DirectoryUser& u) {
  protocol::UserInfo info;
  info.UserID = u.id;
  info.Username = u.username;
  info.DisplayName = u.full_name;
  info.HashType = u.hash_type;
  info.HashMeta = u.hash_meta;
  info.SrpVerifier = u.srp_verifier;
  info.SrpSalt = u.srp_salt;
  info.UserStatus = u.status;
  info.UID = u.uid;
  info.GID = u.gid;
  info.TOTPKey = u.totp_key;
  info.Privilege = u.privilege;
  info.Version = u.version;
  return info;
}

// Takes its argument by value, so the secrets are removed from a copy and the stored user keeps
// them.
DirectoryUser Directory::Public(DirectoryUser u) {
  Forget(u.password);
  u.srp_salt.clear();
  u.srp_verifier.clear();
  u.totp_key.clear();
  return u;
}

// Puts each requested entry in exactly one list, under the spelling the device used. For ids a, b
// and c, where b is forbidden and c unknown, Users gets a, Forbidden gets b and NotFound gets c.
// Ids must match exactly, while usernames go through SameName. With an unknown id type or a
// foreign tenant, all entries end up in NotFound.
protocol::UserInfos Directory::Answer(const protocol::GetUsers& query, bool tenantMatches) const {
  protocol::UserInfos out;
  // Created before the early return, because Cloud::answer dereferences all three lists without a
  // check.
  out.NotFound.emplace();
  out.Forbidden.emplace();
  out.Users.emplace();
  out.IDType = query.IDType;
  if (!query.Users) return out;
  std::lock_guard lock(mu_);
  for (const auto& entry : *query.Users) {
    const DirectoryUser* found = nullptr;
    if (tenantMatches) {
      for (const auto& u : data_.users) {
        bool match = query.IDType == protocol::kIDTypeID         ? u.id == entry.ID
                     : query.IDType == protocol::kIDTypeUsername ? SameName(u.username, entry.ID)
                                                                 : false;
        if (match) {
          found = &u;
          break;
        }
      }
    }
    if (found == nullptr) {
      out.NotFound->push_back(entry.ID);
    } else if (found->forbidden) {
      out.Forbidden->push_back(entry.ID);
    } else {
      out.Users->push_back(ToUserInfo(*found));
    }
  }
  return out;
}

// The caller must hold mu_, and the index is good only until users are added or removed. Ids are
// searched first, so if "bob" is one user's id and another's username, the user with that id is
// chosen.
int Directory::indexOf(std::string_view user) const {
  for (size_t i = 0; i < data_.users.size(); ++i) {
    if (data_.users[i].id == user) return static_cast<int>(i);
  }
  for (size_t i = 0; i < data_.users.size(); ++i) {
    if (SameName(data_.users[i].username, user)) return static_cast<int>(i);
  }
  return -1;
}

// except is the index of a user to ignore, or -1 for none. Rename passes the user's own index, so
// changing "bob" to "Bob" does not collide with itself. The caller must hold mu_.
bool Directory::nameTaken(std::string_view username, int except) const {
  for (size_t i = 0; i < data_.users.size(); ++i) {
    if (static_cast<int>(i) != except && SameName(data_.users[i].username, username)) return true;
  }
  return false;
}

// Sets the four verifier fields together, since they only work as a set; on failure u is left
// untouched. It reads iterations_ and no guarded data, so it may run with or without mu_.
core::Status Directory::setVerifier(DirectoryUser& u, std::string_view password) const {
  auto v = srp::MakePasswordVerifier(password, iterations_);
  if (!v) return core::Fail(core::Wrapf(v.error(), "make verifier for {}: {}", core::Quoted{u.username}, v.error()));
  u.hash_type = v->hashType;
  u.hash_meta = v->hashMeta;
  u.srp_salt = v->saltHex;
  u.srp_verifier = v->verifierHex;
  return core::Ok();
}

// The caller must hold mu_. Writing first means that a failed write leaves data_ as it was, so
// memory does not get ahead of the file.
core::Status Directory::commit(DirectoryFile next) {
  if (auto st = WriteSecretFile(file_, EncodeDirectory(next)); !st) return st;
  data_ = std::move(next);
  return core::Ok();
}

core::Result<DirectoryUser> Directory::Find(std::string_view user) const {
  std::lock_guard lock(mu_);
  int i = indexOf(user);
  if (i < 0) return core::Fail(UnknownUser(user));
  return data_.users[static_cast<size_t>(i)];
}

std::vector<DirectoryUser> Directory::List() const {
  std::lock_guard lock(mu_);
  return data_.users;
}

core::Result<DirectoryUser> Directory::Add(const NewUser& user) {
  if (user.username.empty()) return core::Fail("a user needs a username");
  DirectoryUser u;
  u.id = user.id;
  if (u.id.empty()) {
    auto id = RandomId();
    if (!id) return core::Fail(id.error());
    u.id = *id;
  }
  u.username = user.username;
  u.full_name = user.full_name;
  u.status = user.status;
  u.privilege = user.privilege;
  u.uid = user.uid;
  u.gid = user.gid;
  u.version = 1;
  // Done before the lock is taken, so deriving the verifier does not hold up device queries.
  // Without a password the user is stored with no verifier.
  if (!user.password.empty()) {
    if (auto st = setVerifier(u, user.password); !st) return core::Fail(st.error());
  }
  std::lock_guard lock(mu_);
  // The duplicate checks and the commit share one lock; otherwise two calls could both find the
  // same name free.
  for (const auto& other : data_.users) {
    if (other.id == u.id) return core::Fail(core::Errorf("user id {} already exists", core::Quoted{u.id}));
  }
  if (nameTaken(u.username, -1)) return core::Fail(core::Errorf("username {} already exists", core::Quoted{u.username}));
  DirectoryFile next = data_;
  next.users.push_back(u);
  if (auto st = commit(std::move(next)); !st) return core::Fail(st.error());
  LOG_INFO(Log(), "Added user {} ({})", core::Quoted{u.username}, u.id);
  return u;
}

core::Status Directory::SetPassword(std::string_view user, std::string_view password) {
  if (password.empty()) return core::Fail("an empty password is not accepted");
  std::lock_guard lock(mu_);
  int i = indexOf(user);
  if (i < 0) return core::Fail(UnknownUser(user));
  DirectoryFile next = data_;
  DirectoryUser& u = next.users[static_cast<size_t>(i)];
  if (auto st = setVerifier(u, password); !st) return st;
  ++u.version;
  if (auto st = commit(std::move(next)); !st) return st;
  // next has been moved into data_, so the name is read from there.
  LOG_INFO(Log(), "Changed the password of {}", core::Quoted{data_.users[static_cast<size_t>(i)].username});
  return core::Ok();
}

// The id stays the same, and so does the verifier: it is made from the password without the
// username, so the password still works after a rename.
core::Status Directory::Rename(std::string_view user, std::string_view newUsername) {
  if (newUsername.empty()) return core::Fail("a user needs a username");
  std::lock_guard lock(mu_);
  int i = indexOf(user);
  if (i < 0) return core::Fail(UnknownUser(user));
  if (nameTaken(newUsername, i)) return core::Fail(core::Errorf("username {} already exists", core::Quoted{newUsername}));
  DirectoryFile next = data_;
  DirectoryUser& u = next.users[static_cast<size_t>(i)];
  std::string old = u.username;
  u.username = std::string(newUsername);
  ++u.version;
  if (auto st = commit(std::move(next)); !st) return st;
  LOG_INFO(Log(), "Renamed user {} to {}", core::Quoted{old}, core::Quoted{newUsername});
  return core::Ok();
}

core::Status Directory::SetFields(std::string_view user, const UserFields& fields) {
  std::lock_guard lock(mu_);
  int i = indexOf(user);
  if (i < 0) return core::Fail(UnknownUser(user));
  DirectoryFile next = data_;
  DirectoryUser& u = next.users[static_cast<size_t>(i)];
  // An absent field keeps its value, whereas a present but empty one overwrites it. The version
  // rises even if no field was given.
  if (fields.full_name) u.full_name = *fields.full_name;
  if (fields.privilege) u.privilege = *fields.privilege;
  if (fields.status) u.status = *fields.status;
  if (fields.forbidden) u.forbidden = *fields.forbidden;
  ++u.version;
  if (auto st = commit(std::move(next)); !st) return st;
  const DirectoryUser& now = data_.users[static_cast<size_t>(i)];
  LOG_INFO(Log(), "Updated user {}: status {}, privilege {}, forbidden {}, version {}", core::Quoted{now.username},
           now.status, now.privilege, now.forbidden, now.version);
  return core::Ok();
}

core::Status Directory::Delete(std::string_view user) {
  std::lock_guard lock(mu_);
  int i = indexOf(user);
  if (i < 0) return core::Fail(UnknownUser(user));
  DirectoryFile next = data_;
  // Copied for the log line, because the erase destroys the entry and shifts the later users down
  // by one index.
  std::string name = next.users[static_cast<size_t>(i)].username;
  next.users.erase(next.users.begin() + i);
  if (auto st = commit(std::move(next)); !st) return st;
  LOG_INFO(Log(), "Deleted user {}", core::Quoted{name});
  return core::Ok();
}

}  // namespace devcloud
