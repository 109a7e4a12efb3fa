// orbix-devcloud: the development cloud.
//   orbix-devcloud serve --state DIR [--port N] [--admin-port N] [--files-port N]
//   orbix-devcloud admin --state DIR <request> ...
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <string>

#include <CLI/CLI.hpp>
#include <openssl/crypto.h>

#include "cli/parse.hpp"
#include "core/json.hpp"
#include "devcloud/admin.hpp"
#include "devcloud/cloud.hpp"
#include "devcloud/devices.hpp"
#include "devcloud/directory.hpp"
#include "devcloud/files.hpp"
#include "devcloud/log.hpp"
#include "devcloud/net.hpp"
#include "devcloud/state.hpp"
#include "devcloud/tls.hpp"
#include "devcloud/uploads.hpp"
#include "srp/password.hpp"

namespace {

using devcloud::StateLayout;
using Json = core::json::Json;

// Filled by the command line parser; the values here are the defaults shown in the help. Port 0
// asks for any free port.
struct ServeArgs {
  std::string state;
  int port = 8443;
  int adminPort = 8444;
  int filesPort = 8445;
  int iterations = srp::kDefaultPBKDF2Iterations;
  std::string tenant;
};

// Brings the cloud up in dependency order and blocks until it stops. A missing tenant returns the
// usage exit code, while failures of files, ports or the server return 1.
int Serve(const ServeArgs& args) {
  StateLayout layout(args.state);
  // Without a directory file the tenant must come from the command line: an empty tenant
  // would silently refuse every device.
  const bool haveDirectory = std::filesystem::exists(layout.Directory());
  if (!haveDirectory && args.tenant.empty()) {
    std::fprintf(stderr,
                 "orbix-devcloud: no directory file '%s' and no --tenant: write the file or give --tenant to start "
                 "an empty directory\n",
                 layout.Directory().c_str());
    return cli::kExitUsage;
  }
  std::error_code ec;
  // The root comes first because create_directory makes a single level and the others need their
  // parent. A folder that already exists is not an error, so a restart passes through here
  // unchanged.
  for (const auto& dir : {layout.Root(), layout.Devices(), layout.Uploads(), layout.Packages()}) {
    std::filesystem::create_directory(dir, ec);
    if (ec) {
      std::fprintf(stderr, "orbix-devcloud: create '%s': %s\n", dir.c_str(), ec.message().c_str());
      return 1;
    }
  }
  auto fail = [](const core::Error& err) {
    std::fprintf(stderr, "orbix-devcloud: %s\n", err.Message().c_str());
    return 1;
  };
  if (auto st = devcloud::EnsureTlsFiles(layout); !st) return fail(st.error());
  auto directory = devcloud::Directory::Load(layout.Directory(), args.iterations, args.tenant);
  if (!directory) return fail(directory.error());
  // Reached with an empty tenant when the file exists but supplies none; the check above covers
  // only an absent file.
  if ((*directory)->Tenant().empty()) {
    std::fprintf(stderr, "orbix-devcloud: the directory file '%s' names no tenant and no --tenant was given\n",
                 layout.Directory().c_str());
    return cli::kExitUsage;
  }
  // Uses the answer taken before Load, so the warning is right even if the file has come into
  // being since.
  if (!haveDirectory) {
    std::fprintf(stderr, "orbix-devcloud: warning: no directory file '%s': started an empty directory of tenant %s\n",
                 layout.Directory().c_str(), (*directory)->Tenant().c_str());
  }
  // Each object is handed the ones built before it. The server keeps references to the cloud, the
  // API and the device store, so it must be declared last: locals are destroyed in reverse order
  // and it goes first.
  devcloud::DeviceStore devices(layout);
  devcloud::UploadRecorder uploads(layout);
  devcloud::Cloud cloud(**directory, devices, uploads);
  // A new token for each run, 32 random bytes written as 64 digits. The admin command learns it
  // from the admin file, so being able to read that file is what grants access.
  auto token = devcloud::RandomHex(32);
  if (!token) return fail(token.error());
  devcloud::AdminApi api(cloud, **directory, devices, layout, *token);
  devcloud::Server server(cloud, api, devices, layout);
  // Must come before the admin file is written: a requested port 0 becomes a real number only once
  // the socket is bound, and the file has to carry that number.
  auto ports = server.Bind(args.port, args.adminPort, args.filesPort);
  if (!ports) return fail(ports.error());
  // The API is built before the ports are known, so it gets the file server's port afterwards.
  api.SetFilesPort(ports->filesPort);
  devcloud::AdminInfo info{ports->port, ports->adminPort, ports->filesPort, *token};
  if (auto st = devcloud::WriteSecretFile(layout.Admin(), core::json::Encode(info) + "\n"); !st) return fail(st.error());
  OPENSSL_cleanse(info.token.data(), info.token.size());
  LOG_INFO(devcloud::Log(), "Serving wss://127.0.0.1:{}/ws/v1/websocket, admin on {}, files on {}, state '{}'",
           ports->port, ports->adminPort, ports->filesPort, layout.Root().string());
  // Printed once the sockets listen and the admin file is in place, so a script waiting for this
  // line can connect or run an admin command at once; connections queue until Run accepts them.
  std::printf("orbix-devcloud ready port=%d admin_port=%d files_port=%d\n", ports->port, ports->adminPort,
              ports->filesPort);
  // Output to a pipe is buffered in full and Run blocks, so without the flush a waiting script
  // would not see the line.
  std::fflush(stdout);
  if (auto st = server.Run(); !st) return fail(st.error());
  return 0;
}

// One admin request built from the command line.
struct AdminCall {
  // The default suits the commands that change something; listings use GET, for which RunAdmin
  // leaves the body out.
  std::string method = "POST";
  std::string target;
  Json body = Json::object();
};

// Finds the running cloud through the admin file, which holds its port and token, then sends one
// request. A file that cannot be read is reported as no running cloud; a file left behind by a
// stopped one leads to a failed connection instead. Both return 1.
int RunAdmin(const std::string& state, const AdminCall& call) {
  StateLayout layout(state);
  auto text = devcloud::ReadText(layout.Admin());
  if (!text) {
    std::fprintf(stderr, "orbix-devcloud admin: no running cloud in '%s' (%s)\n", state.c_str(),
                 text.error().Message().c_str());
    return 1;
  }
  auto info = core::json::Decode<devcloud::AdminInfo>(*text);
  if (!info) {
    std::fprintf(stderr, "orbix-devcloud admin: '%s': %s\n", layout.Admin().c_str(), info.error().Message().c_str());
    return 1;
  }
  std::string body = call.method == "GET" ? std::string() : core::json::Dump(call.body);
  auto answer = devcloud::AdminRequest(info->admin_port, info->token, call.method, call.target, body);
  // The body may hold a password, so the encoded text is wiped before the outcome is examined,
  // which covers a failed request too.
  OPENSSL_cleanse(body.data(), body.size());
  if (!answer) {
    std::fprintf(stderr, "orbix-devcloud admin: %s\n", answer.error().Message().c_str());
    return 1;
  }
  // The answer is printed whatever its status, so a refusal's text also reaches standard output;
  // the exit code alone tells the two apart.
  std::fwrite(answer->body.data(), 1, answer->body.size(), stdout);
  return answer->status == 200 ? 0 : 1;
}

// Options whose presence matters: set in the body only when given.
class Fields {
 public:
  explicit Fields(CLI::App* app) : app_(app) {}
  Fields& text(const std::string& flag, const std::string& key, const std::string& help, bool required = false) {
    auto* value = &texts_[key];
    auto* opt = app_->add_option(flag, *value, help);
    if (required) opt->required();
    texts_opts_[key] = opt;
    return *this;
  }
  Fields& integer(const std::string& flag, const std::string& key, const std::string& help, const CLI::Range& range,
                  bool required = false) {
    auto* value = &ints_[key];
    auto* opt = app_->add_option(flag, *value, help)->check(range);
    if (required) opt->required();
    ints_opts_[key] = opt;
    return *this;
  }
  void fill(Json& body) const {
    for (const auto& [key, opt] : texts_opts_) {
      if (opt->count() > 0) body[key] = texts_.at(key);
    }
    for (const auto& [key, opt] : ints_opts_) {
      if (opt->count() > 0) body[key] = ints_.at(key);
    }
  }

 private:
  CLI::App* app_;
  std::map<std::string, std::string> texts_;
  std::map<std::string, int64_t> ints_;
  std::map<std::string, CLI::Option*> texts_opts_;
  std::map<std::string, CLI::Option*> ints_opts_;
};

// Ties a subcommand to the request it sends. The parser holds addresses into this object and its
// Fields, so an entry must not move once its options are registered; the Fields live on the heap
// and keep their address when the entry is moved into the list.
struct AdminCommand {
  CLI::App* app;
  std::string method;
  std::string target;
  std::unique_ptr<Fields> fields;
  Json fixed = Json::object();  // set by the command itself
  bool passwordStdin = false;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Development cloud: the cloud side of the agent's protocol, on 127.0.0.1"};
  cli::RequireSubcommand(app);
  app.footer(
      "Exit codes: 0 success, 1 failure (admin: the cloud refused the request or is not running), 64 bad command\n"
      "line (a port outside 0-65535, an unusable state folder, no directory file and no --tenant, ...).");

  ServeArgs serve;
  auto* serveCmd = app.add_subcommand("serve", "Run the cloud");
  serveCmd->add_option("--state", serve.state, "State folder (new, empty, or holding a cloud's state)")
      ->required()
      ->check(CLI::Validator([](std::string& v) { return devcloud::StateFolderProblem(v); }, "DIR"));
  const CLI::Range port(0, 65535);
  const CLI::Range kId(std::int64_t{0}, std::int64_t{4294967295});  // uid_t and gid_t are 32-bit
  serveCmd->add_option("--port", serve.port, "Cloud (wss) port, 0 for any free port")->capture_default_str()->check(port);
  serveCmd->add_option("--admin-port", serve.adminPort, "Admin interface port, 0 for any")
      ->capture_default_str()
      ->check(port);
  serveCmd->add_option("--files-port", serve.filesPort, "Package file server port, 0 for any")
      ->capture_default_str()
      ->check(port);
  serveCmd->add_option("--iterations", serve.iterations, "PBKDF2 iterations of new verifiers")
      ->capture_default_str()
      ->check(CLI::Range(srp::kMinPBKDF2Iterations, srp::kMaxPBKDF2Iterations));
  serveCmd->add_option("--tenant", serve.tenant, "Tenant of a new directory (required without a directory file)");

  std::string adminState;
  auto* adminCmd = app.add_subcommand("admin", "Talk to a running cloud");
  adminCmd->add_option("--state", adminState, "State folder of the running cloud")
      ->required()
      ->check(CLI::ExistingDirectory);
  cli::RequireSubcommand(*adminCmd);

  std::vector<AdminCommand> commands;
  commands.reserve(32);
  auto add = [&](const std::string& name, const std::string& help, std::string method, std::string target) -> AdminCommand& {
    AdminCommand c;
    c.app = adminCmd->add_subcommand(name, help);
    c.method = std::move(method);
    c.target = std::move(target);
    c.fields = std::make_unique<Fields>(c.app);
    commands.push_back(std::move(c));
    return commands.back();
  };
  auto withDevice = [](AdminCommand& c) { c.fields->text("--device", "device", "Device UUID (default: every connected device)"); };

  add("status", "Silence and connection count", "GET", "/v1/status");
  add("connections", "Connected devices", "GET", "/v1/connections");
  add("devices", "Enrolled devices", "GET", "/v1/devices");
  add("users", "Directory users (no secrets)", "GET", "/v1/users");
  add("set-status", "Set a device's status (staged, updated, console-removed ...)", "POST", "/v1/devices/status")
      .fields->text("--device", "device", "Device UUID", true)
      .text("--status", "status", "New status", true)
      .text("--notify", "notify", "notifyDevice action to push afterwards (approve, remove)");
  {
    auto& c = add("add-user", "Add a directory user", "POST", "/v1/users/add");
    c.fields->text("--username", "username", "Account name", true)
        .text("--password", "password", "Password (or --password-stdin)")
        .text("--id", "id", "User id (default: random)")
        .text("--full-name", "full_name", "Full name")
        .text("--privilege", "privilege", "administrator, general, sudo, local_admin")
        .text("--status", "status", "Active, Disabled, Staged, PasswordPending, PasswordExpired")
        .integer("--uid", "uid", "Numeric user id", kId)
        .integer("--gid", "gid", "Numeric group id", kId);
    c.app->add_flag("--password-stdin", c.passwordStdin, "Read the password from standard input");
  }
  {
    auto& c = add("set-password", "Change a user's password", "POST", "/v1/users/password");
    c.fields->text("--user", "user", "User id or username", true).text("--password", "password", "New password");
    c.app->add_flag("--password-stdin", c.passwordStdin, "Read the password from standard input");
  }
  add("rename-user", "Rename a user", "POST", "/v1/users/rename")
      .fields->text("--user", "user", "User id or username", true)
      .text("--to", "username", "New username", true);
  add("set-user", "Change a user's full name, privilege or status", "POST", "/v1/users/set")
      .fields->text("--user", "user", "User id or username", true)
      .text("--full-name", "full_name", "Full name")
      .text("--privilege", "privilege", "Privilege")
      .text("--status", "status", "Status");
  add("disable-user", "Set a user's status to Disabled", "POST", "/v1/users/set")
      .fields->text("--user", "user", "User id or username", true);
  commands.back().fixed["status"] = "Disabled";
  add("enable-user", "Set a user's status to Active", "POST", "/v1/users/set")
      .fields->text("--user", "user", "User id or username", true);
  commands.back().fixed["status"] = "Active";
  add("forbid-user", "Forbid a user the devices (answered as forbidden)", "POST", "/v1/users/set")
      .fields->text("--user", "user", "User id or username", true);
  commands.back().fixed["forbidden"] = true;
  add("allow-user", "Lift a user's forbidden mark", "POST", "/v1/users/set")
      .fields->text("--user", "user", "User id or username", true);
  commands.back().fixed["forbidden"] = false;
  add("delete-user", "Delete a user (answered as not found)", "POST", "/v1/users/delete")
      .fields->text("--user", "user", "User id or username", true);

  withDevice(add("notify", "Push notifyDevice", "POST", "/v1/push/notify"));
  commands.back().fields->text("--action", "action", "fullsync, approve or remove", true);
  withDevice(add("user-changed", "Push userChangedEvent", "POST", "/v1/push/user-changed"));
  commands.back()
      .fields->text("--user", "user", "User id or username in the directory")
      .text("--id", "id", "User id (for a user not in the directory)")
      .text("--username", "username", "Username (for a user not in the directory)")
      .text("--event", "event", "Event name");
  withDevice(add("group-changed", "Push groupChangedEvent", "POST", "/v1/push/group-changed"));
  commands.back().fields->text("--event", "event", "Event name").text("--meta", "meta", "Meta text");
  withDevice(add("error", "Push error", "POST", "/v1/push/error"));
  commands.back().fields->integer("--code", "code", "3 removed, 4 UUID duplicated", CLI::Range(0, 999999), true).text("--message", "message", "Text");
  withDevice(add("command", "Push command", "POST", "/v1/push/command"));
  commands.back()
      .fields->text("--uuid", "uuid", "Command id")
      .text("--script", "script", "Script text")
      .text("--action", "action", "Action");
  withDevice(add("upgrade", "Push deviceUpgrade", "POST", "/v1/push/upgrade"));
  commands.back()
      .fields->text("--build-number", "build_number", "Offered build number", true)
      .text("--major", "major", "Major version")
      .text("--minor", "minor", "Minor version")
      .text("--hotfix", "hotfix", "Hotfix number")
      .text("--package", "package", "File name in <state>/packages (URL and checksum follow from it)")
      .text("--url", "url", "Package URL")
      .text("--checksum", "checksum", "MD5 of the package, lower-case hexadecimal");
  std::string rawData;
  withDevice(add("push", "Push any message", "POST", "/v1/push/raw"));
  commands.back().fields->text("--channel", "channel", "Channel", true);
  commands.back().app->add_option("--data", rawData, "Payload as JSON (default {})");
  add("silence", "Stop answering requests for a while (0 ends it)", "POST", "/v1/silence")
      .fields->integer("--seconds", "seconds", "Seconds, at most a day", CLI::Range(0, 86400), true);
  withDevice(add("disconnect", "Close device connections", "POST", "/v1/disconnect"));
  add("cut", "Send only half of the next answer on a channel, then close its connection", "POST", "/v1/cut")
      .fields->text("--channel", "channel", "Channel (user, deviceStatus, deviceMetaKey)", true);

  if (int rc = cli::Parse(app, argc, argv); rc >= 0) return rc;

  if (serveCmd->parsed()) return Serve(serve);

  for (auto& c : commands) {
    if (!c.app->parsed()) continue;
    AdminCall call{c.method, c.target, c.fixed};
    c.fields->fill(call.body);
    if (c.passwordStdin) {
      std::string line;
      std::getline(std::cin, line);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      call.body["password"] = line;
      OPENSSL_cleanse(line.data(), line.size());
    }
    if (c.target == "/v1/push/raw" && !rawData.empty()) {
      auto data = core::json::Parse(rawData);
      if (!data) {
        std::fprintf(stderr, "orbix-devcloud admin: --data: %s\n", data.error().Message().c_str());
        return 1;
      }
      call.body["data"] = *data;
    }
    return RunAdmin(adminState, call);
  }
  return 1;
}
