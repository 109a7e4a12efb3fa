#pragma once
// The admin interface: HTTP+JSON requests on loopback, handled here apart from the network.
// Every request carries "Authorization: Bearer <token>" (the token is in <state>/admin.json,
// readable only by the owner of the state folder).
//
//   GET  /v1/status                    {"silent", "connections"}
//   GET  /v1/connections               {"connections": [{"id","uuid","tenant","since"}]}
//   GET  /v1/devices                   {"devices": [{"uuid","tenant","status","connected"}]}
//   POST /v1/devices/status            {"device","status","notify"?}   notify: an action to push after
//   GET  /v1/users                     {"users": [...]} without salts and verifiers
//   POST /v1/users/add                 {"username","password"?,"id"?,"full_name"?,"status"?,"privilege"?,"uid"?,"gid"?}
//   POST /v1/users/password            {"user","password"}
//   POST /v1/users/rename              {"user","username"}
//   POST /v1/users/set                 {"user","full_name"?,"privilege"?,"status"?,"forbidden"?}
//   POST /v1/users/delete              {"user"}
//   POST /v1/push/notify               {"action"}
//   POST /v1/push/user-changed         {"user"} or {"id","username"}, "event"?, "meta"?
//   POST /v1/push/group-changed        {"event"?,"meta"?,"version"?}
//   POST /v1/push/error                {"code","message"?}
//   POST /v1/push/command              {"uuid"?,"script"?,"action"?}
//   POST /v1/push/upgrade              {"build_number","major"?,"minor"?,"hotfix"?, "package" | "url","checksum"}
//   POST /v1/push/raw                  {"channel","data"}
//   POST /v1/silence                   {"seconds"}   0 ends the silence
//   POST /v1/disconnect                {}
//   POST /v1/cut                       {"channel"}   the next answer on it is cut short
// Every push and /v1/disconnect take "device" (a UUID) to aim at one device; without it they
// reach every connected device. "user" is a user's id or username.
// Answers: {"ok": true, ...} with 200, or {"ok": false, "error": "..."} with 400, 401 or 404.
#include <atomic>
#include <string>
#include <string_view>

#include "devcloud/cloud.hpp"
#include "devcloud/devices.hpp"
#include "devcloud/directory.hpp"
#include "devcloud/state.hpp"

namespace devcloud {

struct AdminResponse {
  int status = 200;
  std::string body;
};

class AdminApi {
 public:
  AdminApi(Cloud& cloud, Directory& directory, DeviceStore& devices, StateLayout layout, std::string token);

  // Where upgrade packages are served: http://127.0.0.1:<port>/packages/<name>.
  void SetFilesPort(int port) { filesPort_ = port; }

  AdminResponse Handle(std::string_view method, std::string_view target, std::string_view authorization,
                       std::string_view body);

 private:
  AdminResponse route(std::string_view method, std::string_view path, std::string_view body);

  Cloud& cloud_;
  Directory& directory_;
  DeviceStore& devices_;
  StateLayout layout_;
  const std::string token_;
  std::atomic<int> filesPort_{0};
};

// Lower-case hexadecimal MD5 of a file, the checksum an upgrade offer carries.
core::Result<std::string> FileMd5(const std::filesystem::path& path);

}  // namespace devcloud
