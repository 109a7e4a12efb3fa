/*
 * Answers authenticated admin requests that inspect and steer the cloud, its users and its
 * devices. Handle checks the bearer token, cuts off the query and logs the outcome; route picks
 * the first branch that fits the method and path. A branch typically decodes the body into one of
 * the structs below, validates it, then calls the cloud, the directory or the device store. Reply
 * and Failure build the answers, so they share one JSON shape with an "ok" field and a closing
 * newline, which Handle relies on when it logs.
 */
#include "devcloud/admin.hpp"

#include <chrono>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/format.hpp"
#include "devcloud/files.hpp"
#include "devcloud/log.hpp"
#include "protocol/message.hpp"
#include "protocol/records.hpp"
#include "utils/files.hpp"

namespace devcloud {
namespace {

using core::json::Json;

// Request bodies. Optional fields tell "absent" from "empty".
struct DeviceStatusBody {
  std::string device;
  std::string status;
  // When empty, the status is stored and no message is pushed.
  std::string notify;
  ORBIX_JSON_FIELDS(JSON_FIELD(DeviceStatusBody, device, "device"), JSON_FIELD(DeviceStatusBody, status, "status"),
                    JSON_FIELD(DeviceStatusBody, notify, "notify"))
};

// An absent status or privilege leaves the default of NewUser in force, and an absent full name
// becomes the username. An absent uid or gid is passed on as 0.
struct AddUserBody {
  std::string id;
  std::string username;
  std::string password;
  std::optional<std::string> full_name;
  std::optional<std::string> status;
  std::optional<std::string> privilege;
  int64_t uid = 0;
  int64_t gid = 0;
  ORBIX_JSON_FIELDS(JSON_FIELD(AddUserBody, id, "id"), JSON_FIELD(AddUserBody, username, "username"),
                    JSON_FIELD(AddUserBody, password, "password"), JSON_FIELD(AddUserBody, full_name, "full_name"),
                    JSON_FIELD(AddUserBody, status, "status"), JSON_FIELD(AddUserBody, privilege, "privilege"),
                    JSON_FIELD(AddUserBody, uid, "uid"), JSON_FIELD(AddUserBody, gid, "gid"))
};

// Shared by the password, rename, set and delete operations, each of which reads only its own
// fields. The optional ones matter to set, where an absent field must stay distinguishable from an
// empty value.
struct UserBody {
  std::string user;
  std::string password;
  // The new name in a rename; user selects the existing account.
  std::string username;
  std::optional<std::string> full_name;
  std::optional<std::string> privilege;
  std::optional<std::string> status;
  std::optional<bool> forbidden;
  ORBIX_JSON_FIELDS(JSON_FIELD(UserBody, user, "user"), JSON_FIELD(UserBody, password, "password"),
                    JSON_FIELD(UserBody, username, "username"), JSON_FIELD(UserBody, full_name, "full_name"),
                    JSON_FIELD(UserBody, privilege, "privilege"), JSON_FIELD(UserBody, status, "status"),
                    JSON_FIELD(UserBody, forbidden, "forbidden"))
};

// One body serves every push kind, and the disconnect request as well, which reads only device.
// Which fields are required depends on the kind, so route checks them and not the decoder.
struct PushBody {
  // Handed to the cloud as it is, so an absent device arrives as an empty optional and not as an
  // empty name.
  std::optional<std::string> device;
  // notify
  std::string action;
  // user-changed
  std::string user;
  // Used only when user is empty; otherwise the directory supplies id, username and version.
  std::string id;
  std::string username;
  std::string event;
  std::string meta;
  int64_t version = 0;
  // error
  std::optional<int64_t> code;
  std::string message;
  // command
  std::string uuid;
  std::string script;
  // upgrade
  std::string major = "1";
  // With the defaults, an upgrade that names only build number "57" and a package is announced as
  // version 1.0.0, build 57.
  std::string minor = "0";
  std::string hotfix = "0";
  std::string build_number;
  std::string package;
  std::string url;
  std::string checksum;
  // raw
  std::string channel;
  // Any JSON value is accepted for a raw push; absent or null data is sent as an empty object.
  Json data;
  ORBIX_JSON_FIELDS(JSON_FIELD(PushBody, device, "device"), JSON_FIELD(PushBody, action, "action"),
                    JSON_FIELD(PushBody, user, "user"), JSON_FIELD(PushBody, id, "id"),
                    JSON_FIELD(PushBody, username, "username"), JSON_FIELD(PushBody, event, "event"),
                    JSON_FIELD(PushBody, meta, "meta"), JSON_FIELD(PushBody, version, "version"),
                    JSON_FIELD(PushBody, code, "code"), JSON_FIELD(PushBody, message, "message"),
                    JSON_FIELD(PushBody, uuid, "uuid"), JSON_FIELD(PushBody, script, "script"),
                    JSON_FIELD(PushBody, major, "major"), JSON_FIELD(PushBody, minor, "minor"),
                    JSON_FIELD(PushBody, hotfix, "hotfix"), JSON_FIELD(PushBody, build_number, "build_number"),
                    JSON_FIELD(PushBody, package, "package"), JSON_FIELD(PushBody, url, "url"),
                    JSON_FIELD(PushBody, checksum, "checksum"), JSON_FIELD(PushBody, channel, "channel"),
                    JSON_FIELD(PushBody, data, "data"))
};

struct CutBody {
  std::string channel;
  ORBIX_JSON_FIELDS(JSON_FIELD(CutBody, channel, "channel"))
};

// An empty body means 0 seconds, which passes the range check and is handed to the cloud as zero.
struct SilenceBody {
  int64_t seconds = 0;
  ORBIX_JSON_FIELDS(JSON_FIELD(SilenceBody, seconds, "seconds"))
};

// "ok" follows from the status, and only 200 counts as success. The fields of j are copied
// afterwards, so j must not hold an "ok" of its own. {"sent":2} becomes {"ok":true,"sent":2} plus
// a newline.
AdminResponse Reply(Json j, int status = 200) {
  Json out = Json::object();
  out["ok"] = status == 200;
  for (auto& [k, v] : j.items()) out[k] = v;
  return {status, core::json::Dump(out) + "\n"};
}

AdminResponse Failure(int status, std::string_view why) {
  Json j = Json::object();
  j["error"] = why;
  return Reply(std::move(j), status);
}

// Errors passed up from the directory, the devices or the cloud are answered with 400, whatever
// their cause.
AdminResponse Failure(const core::Error& err) { return Failure(400, err.Message()); }

// An empty body is read as {}, so a request whose fields are all optional can be sent without one.
// Missing required fields are then caught by the checks in route.
template <typename T>
core::Result<T> Body(std::string_view body) {
  return core::json::Decode<T>(body.empty() ? std::string_view("{}") : body);
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The keys are erased by name after Public has run, so these secrets stay out of the answer
// whatever Public leaves in. A new secret field needs the same care.
Json UserJson(const DirectoryUser& u) {
  Json j = core::json::ToJson(Directory::Public(u));
  for (const char* key : {"password", "srp_salt", "srp_verifier", "totp_key"}) j.erase(key);
  return j;
}

}  // namespace

// Reads the whole file into memory before hashing, so the cost grows with the package size. A file
// that cannot be read gives the read error.
core::Result<std::string> FileMd5(const std::filesystem::path& path) {
  auto bytes = utils::ReadFileToBytes(path);
  if (!bytes) return core::Fail(bytes.error());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // OpenSSL can be set up to refuse MD5, so a failure is reported here and not assumed impossible.
  if (EVP_Digest(bytes->data(), bytes->size(), digest, &len, EVP_md5(), nullptr) != 1) return core::Fail("md5 unavailable");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The high half of each byte comes first: 0x3f gives "3f". The 16 bytes of an MD5 make 32
  // characters.
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

AdminApi::AdminApi(Cloud& cloud, Directory& directory, DeviceStore& devices, StateLayout layout, std::string token)
    : cloud_(cloud), directory_(directory), devices_(devices), layout_(std::move(layout)), token_(std::move(token)) {}

AdminResponse AdminApi::Handle(std::string_view method, std::string_view target, std::string_view authorization,
                               std::string_view body) {
  std::string expected = "Bearer " + token_;
  // An empty configured token refuses every request; otherwise a bare "Bearer " would match. Sizes
  // are compared first because CRYPTO_memcmp reads the same number of bytes from both sides. Its
  // running time does not reveal where they differ.
  if (token_.empty() || authorization.size() != expected.size() ||
      CRYPTO_memcmp(authorization.data(), expected.data(), expected.size()) != 0) {
    LOG_WARN(Log(), "admin: {} {} refused: bad or missing token", method, target);
    return Failure(401, "unauthorized");
  }
  // "/v1/status?x=1" becomes "/v1/status". Without a question mark, find returns npos and substr
  // keeps the whole target.
  std::string_view path = target.substr(0, target.find('?'));
  AdminResponse res = route(method, path, body);
  // Bodies may hold passwords: only the outcome is logged.
  if (res.status == 200) {
    LOG_INFO(Log(), "admin: {} {} ok", method, path);
  } else {
    // Cuts the closing newline that Reply adds. An answer built in another way must also end in
    // one, or its last character is lost here.
    LOG_WARN(Log(), "admin: {} {} -> {} {}", method, path, res.status, res.body.substr(0, res.body.size() - 1));
  }
  return res;
}

AdminResponse AdminApi::route(std::string_view method, std::string_view path, std::string_view body) {
  const bool get = method == "GET";
  const bool post = method == "POST";

  if (get && path == "/v1/status") {
    return Reply({{"silent", cloud_.Silent()}, {"connections", cloud_.Connections().size()}});
  }
  if (get && path == "/v1/connections") {
    return Reply({{"connections", core::json::ToJson(cloud_.Connections())}});
  }
  if (get && path == "/v1/devices") {
    // Fetched once before the loop, so all devices are compared with the same snapshot of
    // connections.
    auto connections = cloud_.Connections();
    Json list = Json::array();
    for (const auto& d : devices_.List()) {
      bool connected = false;
      for (const auto& c : connections) connected = connected || SameName(c.uuid, d.uuid);
      list.push_back({{"uuid", d.uuid}, {"tenant", d.tenant}, {"status", d.status}, {"connected", connected}});
    }
    return Reply({{"devices", list}});
  }
  if (post && path == "/v1/devices/status") {
    auto b = Body<DeviceStatusBody>(body);
    if (!b) return Failure(b.error());
    if (b->device.empty() || b->status.empty()) return Failure(400, "device and status are required");
    // The status is stored before the push is tried, so an error from the push does not mean the
    // status is unchanged.
    if (auto st = devices_.SetStatus(b->device, b->status); !st) return Failure(st.error());
    int sent = 0;
    if (!b->notify.empty()) {
      auto n = cloud_.Push(b->device, protocol::channel::kNotifyDevice,
                           core::json::Encode(protocol::NotifyDeviceMessage{b->notify}));
      if (!n) return Failure(n.error());
      sent = *n;
    }
    return Reply({{"sent", sent}});
  }

  if (get && path == "/v1/users") {
    Json list = Json::array();
    for (const auto& u : directory_.List()) list.push_back(UserJson(u));
    return Reply({{"tenant", directory_.Tenant()}, {"users", list}});
  }
  if (post && path == "/v1/users/add") {
    auto b = Body<AddUserBody>(body);
    if (!b) return Failure(b.error());
    NewUser nu;
    nu.id = b->id;
    nu.username = b->username;
    nu.password = b->password;
    nu.full_name = b->full_name.value_or(b->username);
    if (b->status) nu.status = *b->status;
    if (b->privilege) nu.privilege = *b->privilege;
    nu.uid = b->uid;
    nu.gid = b->gid;
    // nu has its own copy by now, so this one can be wiped before the directory does its work.
    OPENSSL_cleanse(b->password.data(), b->password.size());
    auto added = directory_.Add(nu);
    // Comes before the result is checked, so the copy is cleared on failure too.
    OPENSSL_cleanse(nu.password.data(), nu.password.size());
    if (!added) return Failure(added.error());
    return Reply({{"user", UserJson(*added)}});
  }
  // This prefix also fits "/v1/users/add", so the exact match above must stay first. Otherwise
  // "add" would be taken as an operation and end in 404.
  if (post && path.starts_with("/v1/users/")) {
    auto b = Body<UserBody>(body);
    if (!b) return Failure(b.error());
    if (b->user.empty()) return Failure(400, "user is required");
    core::Status st;
    std::string_view op = path.substr(std::string_view("/v1/users/").size());
    if (op == "password") {
      st = directory_.SetPassword(b->user, b->password);
      OPENSSL_cleanse(b->password.data(), b->password.size());
    } else if (op == "rename") {
      st = directory_.Rename(b->user, b->username);
    } else if (op == "set") {
      st = directory_.SetFields(b->user, UserFields{b->full_name, b->privilege, b->status, b->forbidden});
    } else if (op == "delete") {
      st = directory_.Delete(b->user);
    } else {
      return Failure(404, "no such admin request");
    }
    if (!st) return Failure(st.error());
    if (op == "delete") return Reply(Json::object());
    // After a rename the old name no longer leads to the user, so the new one is looked up. A user
    // not found here gives null in an otherwise successful answer, as the change itself has been
    // made.
    auto u = directory_.Find(op == "rename" ? b->username : b->user);
    return Reply({{"user", u ? UserJson(*u) : Json(nullptr)}});
  }

  // Each kind only chooses a channel and encodes its data; the single Push at the end sends it.
  // Validation failures thus return before anything reaches a device.
  if (post && path.starts_with("/v1/push/")) {
    auto b = Body<PushBody>(body);
    if (!b) return Failure(b.error());
    std::string_view kind = path.substr(std::string_view("/v1/push/").size());
    std::string channel;
    std::string data;
    if (kind == "notify") {
      if (b->action.empty()) return Failure(400, "action is required");
      channel = protocol::channel::kNotifyDevice;
      data = core::json::Encode(protocol::NotifyDeviceMessage{b->action});
    } else if (kind == "user-changed") {
      protocol::UserChangeMessage m{b->id, b->username, b->event.empty() ? "updated" : b->event, b->meta, b->version};
      // A named user must exist, and its directory values replace any id, username and version in
      // the body. Event and meta still come from the body. Leaving user empty allows a message
      // about someone the directory does not hold.
      if (!b->user.empty()) {
        auto u = directory_.Find(b->user);
        if (!u) return Failure(u.error());
        m.UserID = u->id;
        m.Username = u->username;
        m.Version = u->version;
      }
      if (m.UserID.empty() && m.Username.empty()) return Failure(400, "user, or id and username, are required");
      channel = protocol::channel::kUserChangedEvent;
      data = core::json::Encode(m);
    } else if (kind == "group-changed") {
      channel = protocol::channel::kGroupChangedEvent;
      data = core::json::Encode(protocol::GroupChangeMessage{b->event.empty() ? "updated" : b->event, b->meta, b->version});
    } else if (kind == "error") {
      // Tests presence, not value, so code 0 can be sent.
      if (!b->code) return Failure(400, "code is required");
      channel = protocol::channel::kError;
      data = core::json::Encode(protocol::ErrorMessage{*b->code, b->message, NowMillis()});
    } else if (kind == "command") {
      channel = protocol::channel::kCommand;
      data = core::json::Encode(protocol::CommandMessage{b->uuid, b->script, b->action, NowMillis()});
    } else if (kind == "upgrade") {
      if (b->build_number.empty()) return Failure(400, "build_number is required");
      protocol::DeviceUpgrade m{b->major, b->minor, b->hotfix, b->build_number, b->url, b->checksum};
      if (!b->package.empty()) {
        // Checked before the name is joined to the folder, since a name like "../x" would lead out
        // of it.
        if (!IsSafeName(b->package)) return Failure(400, "package must be a file name in the packages folder");
        // The file is hashed even when the body gives a checksum, so a missing package is reported
        // before any device is told to fetch it.
        auto md5 = FileMd5(layout_.Packages() / b->package);
        if (!md5) return Failure(md5.error());
        // Values from the body win over derived ones, which lets a caller announce a different
        // checksum or location for an existing package.
        if (m.Checksum.empty()) m.Checksum = *md5;
        if (m.Url.empty()) m.Url = fmt::format("http://127.0.0.1:{}/packages/{}", filesPort_.load(), b->package);
      }
      // A package has filled in the URL by now, so this catches only requests that gave neither.
      if (m.Url.empty()) return Failure(400, "package or url is required");
      channel = protocol::channel::kDeviceUpgrade;
      data = core::json::Encode(m);
    } else if (kind == "raw") {
      if (b->channel.empty()) return Failure(400, "channel is required");
      channel = b->channel;
      // Dump keeps the JSON form, so a string value is sent with its quotes.
      data = b->data.is_null() ? std::string("{}") : core::json::Dump(b->data);
    } else {
      return Failure(404, "no such admin request");
    }
    auto sent = cloud_.Push(b->device, channel, data);
    if (!sent) return Failure(sent.error());
    return Reply({{"sent", *sent}, {"channel", channel}});
  }

  if (post && path == "/v1/silence") {
    auto b = Body<SilenceBody>(body);
    if (!b) return Failure(b.error());
    if (b->seconds < 0) return Failure(400, "seconds must not be negative");
    cloud_.SilenceFor(std::chrono::seconds(b->seconds));
    return Reply({{"silent", cloud_.Silent()}});
  }
  if (post && path == "/v1/cut") {
    auto b = Body<CutBody>(body);
    if (!b) return Failure(b.error());
    if (b->channel.empty()) return Failure(400, "channel is required");
    cloud_.CutNextAnswer(b->channel);
    return Reply({{"channel", b->channel}});
  }
  if (post && path == "/v1/disconnect") {
    auto b = Body<PushBody>(body);
    if (!b) return Failure(b.error());
    return Reply({{"closed", cloud_.Disconnect(b->device)}});
  }
  // Reached only when no branch matched. PUT on "/v1/cut" gives 405, whereas GET on the same path
  // gives 404, because GET is a method used elsewhere.
  if (!get && !post) return Failure(405, "method not allowed");
  return Failure(404, "no such admin request");
}

}  // namespace devcloud
