#pragma once
// The development cloud's user directory: one tenant and its users, kept in
// <state>/directory.json, answering the agent's "user" queries and edited by the admin
// interface. Passwords never stay: each becomes a salt and an SRP verifier (srp/password.hpp).
// Every change bumps the user's version and is saved before it takes effect. Thread-safe.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "devcloud/state.hpp"
#include "protocol/records.hpp"

namespace devcloud {

struct NewUser {
  std::string id;  // generated when empty
  std::string username;
  std::string password;
  std::string full_name;
  std::string status = "Active";
  std::string privilege = "general";
  int64_t uid = 0;
  int64_t gid = 0;
};

// Changes of SetFields; absent fields stay.
struct UserFields {
  std::optional<std::string> full_name;
  std::optional<std::string> privilege;
  std::optional<std::string> status;
  std::optional<bool> forbidden;
};

class Directory {
 public:
  // Loads the file (an absent file is an empty directory with the given tenant). Entries that
  // carry a password get a verifier instead and the file is saved without the password.
  // iterations is the PBKDF2 count for verifiers made from now on.
  static core::Result<std::unique_ptr<Directory>> Load(std::filesystem::path file, int iterations,
                                                       std::string defaultTenant = "");

  std::string Tenant() const;

  // The answer to a query on "user". With tenantMatches false (the device belongs to another
  // tenant) every queried user is unknown.
  protocol::UserInfos Answer(const protocol::GetUsers& query, bool tenantMatches) const;

  // A user by identifier (exact) or, failing that, by account name (case-insensitive).
  core::Result<DirectoryUser> Find(std::string_view user) const;
  std::vector<DirectoryUser> List() const;

  core::Result<DirectoryUser> Add(const NewUser& user);
  core::Status SetPassword(std::string_view user, std::string_view password);
  core::Status Rename(std::string_view user, std::string_view newUsername);
  core::Status SetFields(std::string_view user, const UserFields& fields);
  core::Status Delete(std::string_view user);

  // The record the cloud sends for a user.
  static protocol::UserInfo ToUserInfo(const DirectoryUser& u);
  // The user with every secret (salt, verifier, one-time key) removed, for listings.
  static DirectoryUser Public(DirectoryUser u);

 private:
  Directory(std::filesystem::path file, int iterations, DirectoryFile data)
      : file_(std::move(file)), iterations_(iterations), data_(std::move(data)) {}

  // Index of a user (id first, then name), or -1.
  int indexOf(std::string_view user) const;
  bool nameTaken(std::string_view username, int except) const;
  core::Status setVerifier(DirectoryUser& u, std::string_view password) const;
  // Saves next and makes it current; on failure nothing changes.
  core::Status commit(DirectoryFile next);

  const std::filesystem::path file_;
  const int iterations_;
  mutable std::mutex mu_;
  DirectoryFile data_;
};

// The file text of a directory: the records without any password field.
std::string EncodeDirectory(const DirectoryFile& data);

}  // namespace devcloud
