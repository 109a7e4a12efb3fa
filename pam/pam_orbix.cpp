// pam_orbix: signs a directory user in on Linux through the agent's socket, as the sign-in
// screen's client does on Windows. Loaded into login, sshd, su and display managers, so it
// owns no thread and no global state (what the account stage needs rides on the handle with
// pam_set_data), lets no exception out, changes no signal disposition (writes never raise
// SIGPIPE), reads no environment variable (su's caller sets those), keeps no copy of the
// password, and logs to syslog as pam_unix does, never a password or a key.
//
//   auth      [success=end user_unknown=ignore authinfo_unavail=ignore default=die] pam_orbix.so
//   account   [success=ok default=ignore] pam_orbix.so
//   password  [success=end authtok_err=die default=ignore] pam_orbix.so
//
// Options: debug, use_first_pass, try_first_pass (handed on to pam_get_authtok),
// socket=PATH (default /run/velkorn-service), timeout=SECONDS (the whole exchange; default 30,
// above the agent's directory wait and its delay after wrong passwords).
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <security/pam_modutil.h>
#include <syslog.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "client/pipe_client.hpp"
#include "platform/host.hpp"

namespace {

constexpr std::string_view kDefaultSocket = "/run/velkorn-service";
constexpr long kDefaultTimeoutSeconds = 30;
constexpr long kMaxTimeoutSeconds = 3600;
// The user this module signed in, for the account stage of the same handle.
constexpr const char* kSignedInData = "pam_orbix_signed_in";

struct Options {
  bool debug = false;
  std::filesystem::path socket{std::string(kDefaultSocket)};
  std::chrono::seconds timeout{kDefaultTimeoutSeconds};
};

Options ParseOptions(pam_handle_t* pamh, int argc, const char** argv) {
  Options o;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i] != nullptr ? argv[i] : "";
    if (arg == "debug") {
      o.debug = true;
    } else if (arg == "use_first_pass" || arg == "try_first_pass") {
      // pam_get_authtok reads these from the module's arguments itself.
    } else if (arg.starts_with("socket=") && arg.size() > 7 && arg[7] == '/') {
      o.socket = std::string(arg.substr(7));
    } else if (arg.starts_with("timeout=")) {
      long s = 0;
      const std::string_view v = arg.substr(8);
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), s);
      if (ec != std::errc() || end != v.data() + v.size() || s < 1 || s > kMaxTimeoutSeconds) {
        pam_syslog(pamh, LOG_ERR, "bad option %s (seconds from 1 to %ld); using %lds", argv[i], kMaxTimeoutSeconds,
                   static_cast<long>(o.timeout.count()));
      } else {
        o.timeout = std::chrono::seconds(s);
      }
    } else {
      pam_syslog(pamh, LOG_ERR, "unknown option: %s", argv[i] != nullptr ? argv[i] : "");
    }
  }
  return o;
}

std::string Item(pam_handle_t* pamh, int type) {
  const void* v = nullptr;
  if (pam_get_item(pamh, type, &v) != PAM_SUCCESS || v == nullptr) return "";
  return static_cast<const char*>(v);
}

// The tail pam_unix puts on its authentication lines.
std::string Who(pam_handle_t* pamh, const char* user) {
  const char* login = pam_modutil_getlogin(pamh);
  return fmt::format("logname={} uid={} euid={} tty={} ruser={} rhost={}  user={}", login != nullptr ? login : "",
                     getuid(), geteuid(), Item(pamh, PAM_TTY), Item(pamh, PAM_RUSER), Item(pamh, PAM_RHOST), user);
}

void Tell(pam_handle_t* pamh, int flags, const char* text) {
  if ((flags & PAM_SILENT) == 0) (void)pam_prompt(pamh, PAM_ERROR_MSG, nullptr, "%s", text);
}

// What the person is told when the directory refuses them, and the result.
struct Outcome {
  int result;
  const char* message;  // nullptr: nothing for the person
  const char* reason;   // for the log
};

Outcome RefusalOutcome(const client::Refusal& r) {
  switch (r.code) {
    case ipc::kCodeChallengeFailed:
      return {PAM_AUTH_ERR, nullptr, "wrong password"};
    case ipc::kCodeUserForbidden:
      return {PAM_USER_UNKNOWN, nullptr, "not a directory user of this device"};
    case ipc::kCodeRequestTimeout:
      if (r.reason == ipc::kReasonOfflineExpired) {
        return {PAM_AUTHINFO_UNAVAIL,
                "The directory cannot be reached, and the sign-in this device keeps for you has expired. "
                "Connect the device to the network and try again, or ask your administrator.",
                "the directory is silent and the local record has expired"};
      }
      return {PAM_AUTHINFO_UNAVAIL, nullptr, "the directory is silent and there is no local record"};
    case ipc::kCodeUserDisabled:
      return {PAM_PERM_DENIED, "Your directory account is disabled. Ask your administrator to enable it.",
              "user disabled in the directory"};
    case ipc::kCodeUserStaged:
      return {PAM_PERM_DENIED,
              "Your directory account is not activated yet. Activate it from the invitation you received, "
              "or ask your administrator.",
              "user staged in the directory"};
    case ipc::kCodeUserPasswordPending:
      return {PAM_PERM_DENIED,
              "Your directory account has no password yet. Set one from the invitation you received, "
              "or ask your administrator.",
              "user password pending in the directory"};
    case ipc::kCodeUserPasswordExpired:
      return {PAM_PERM_DENIED,
              "Your directory password has expired. Change it on your organisation's sign-in page, "
              "then sign in again.",
              "user password expired in the directory"};
    case ipc::kCodeOfflineLocked:
      return {PAM_MAXTRIES,
              "Too many wrong passwords while the directory cannot be reached. Wait a few minutes, "
              "then try again.",
              "too many failed offline sign-ins"};
    case ipc::kCodeUnknownUserStatus:
      return {PAM_PERM_DENIED,
              "Your directory account is in a state this device does not know. Ask your administrator.",
              "unknown user status"};
    default:
      return {PAM_AUTHINFO_UNAVAIL, nullptr, "the agent failed"};
  }
}

void Record(pam_handle_t* pamh, client::PipeClient& c, bool succeeded, const char* user) {
  const auto record = client::SignInActivity(succeeded, user, platform::HostName(), client::NowMillis());
  auto r = c.AddActivity(record);
  if (!r || !r->success) {
    pam_syslog(pamh, LOG_WARNING, "the agent did not record %s for %s%s%s", record.Event.c_str(), user,
               r ? "" : ": ", r ? "" : r.error().Message().c_str());
  }
}

void FreeSignedIn(pam_handle_t*, void* data, int) { delete static_cast<std::string*>(data); }

int Authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  const Options o = ParseOptions(pamh, argc, argv);
  const char* user = nullptr;
  if (int rc = pam_get_user(pamh, &user, nullptr); rc != PAM_SUCCESS || user == nullptr || *user == '\0') {
    return rc == PAM_SUCCESS ? PAM_USER_UNKNOWN : rc;
  }
  (void)pam_set_data(pamh, kSignedInData, nullptr, nullptr);

  // Asked first: where the agent cannot take it, the next module uses the same password.
  const char* password = nullptr;
  if (int rc = pam_get_authtok(pamh, PAM_AUTHTOK, &password, "Password: "); rc != PAM_SUCCESS || password == nullptr) {
    if (o.debug) pam_syslog(pamh, LOG_DEBUG, "no password for %s: %s", user, pam_strerror(pamh, rc));
    return rc == PAM_SUCCESS ? PAM_AUTHINFO_UNAVAIL : rc;
  }
  auto c = client::PipeClient::Dial(o.socket);
  if (!c) {
    if (core::Is(c.error(), client::kNotTheAgent)) {
      pam_syslog(pamh, LOG_ERR, "refusing to sign %s in: %s", user, c.error().Message().c_str());
    } else {
      pam_syslog(pamh, LOG_NOTICE, "%s", c.error().Message().c_str());
    }
    return PAM_AUTHINFO_UNAVAIL;
  }
  (*c)->SetDeadline(std::chrono::steady_clock::now() + o.timeout);
  if (o.debug) pam_syslog(pamh, LOG_DEBUG, "signing %s in through %s", user, o.socket.c_str());

  auto r = (*c)->SignIn(user, password);
  if (!r) {
    pam_syslog(pamh, LOG_ERR, "sign-in of %s through the agent failed: %s", user, r.error().Message().c_str());
    return PAM_AUTHINFO_UNAVAIL;
  }
  if (r->Ok()) {
    pam_syslog(pamh, LOG_INFO, "authentication success; %s", Who(pamh, user).c_str());
    Record(pamh, **c, true, user);
    auto* data = new std::string(user);
    if (pam_set_data(pamh, kSignedInData, data, FreeSignedIn) != PAM_SUCCESS) delete data;
    return PAM_SUCCESS;
  }
  if (r->serverProofMismatch) {
    pam_syslog(pamh, LOG_ERR, "authentication failure; %s", Who(pamh, user).c_str());
    pam_syslog(pamh, LOG_ERR, "%s: the agent could not prove it holds this user's verifier", user);
    Record(pamh, **c, false, user);
    return PAM_AUTH_ERR;
  }
  const Outcome out = r->refusal ? RefusalOutcome(*r->refusal) : Outcome{PAM_AUTHINFO_UNAVAIL, nullptr, "no answer"};
  if (out.result == PAM_USER_UNKNOWN || (out.result == PAM_AUTHINFO_UNAVAIL && out.message == nullptr)) {
    // Someone the directory cannot speak for now: the next module decides.
    pam_syslog(pamh, o.debug ? LOG_NOTICE : LOG_INFO, "%s: %s; left to the next module", user, out.reason);
    return out.result;
  }
  pam_syslog(pamh, LOG_NOTICE, "authentication failure; %s", Who(pamh, user).c_str());
  pam_syslog(pamh, LOG_NOTICE, "%s: %s", user, out.reason);
  if (out.message != nullptr) Tell(pamh, flags, out.message);
  Record(pamh, **c, false, user);
  return out.result;
}

int ChangePassword(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  const Options o = ParseOptions(pamh, argc, argv);
  // Asked once, before anything is changed; the update round sees the same answer.
  if ((flags & PAM_PRELIM_CHECK) == 0) return PAM_IGNORE;
  const char* user = nullptr;
  if (pam_get_user(pamh, &user, nullptr) != PAM_SUCCESS || user == nullptr || *user == '\0') return PAM_IGNORE;
  auto c = client::PipeClient::Dial(o.socket);
  if (!c) return PAM_IGNORE;
  (*c)->SetDeadline(std::chrono::steady_clock::now() + o.timeout);
  auto known = (*c)->LookUp(user);
  if (!known || !*known) return PAM_IGNORE;
  pam_syslog(pamh, LOG_NOTICE, "password change of directory user %s refused: the directory keeps it", user);
  Tell(pamh, flags,
       "Your password is kept by the directory: change it on your organisation's sign-in page, not on this "
       "device.");
  return PAM_AUTHTOK_ERR;
}

int Account(pam_handle_t* pamh) {
  const void* data = nullptr;
  const char* user = nullptr;
  if (pam_get_data(pamh, kSignedInData, &data) != PAM_SUCCESS || data == nullptr) return PAM_IGNORE;
  if (pam_get_user(pamh, &user, nullptr) != PAM_SUCCESS || user == nullptr) return PAM_IGNORE;
  // Only the user it signed in: a module that changed PAM_USER since hands over someone else.
  return *static_cast<const std::string*>(data) == user ? PAM_SUCCESS : PAM_IGNORE;
}

template <typename F>
int Guarded(pam_handle_t* pamh, F&& f) noexcept {
  try {
    return f();
  } catch (const std::exception& e) {
    pam_syslog(pamh, LOG_CRIT, "internal failure: %s", e.what());
  } catch (...) {
    pam_syslog(pamh, LOG_CRIT, "internal failure");
  }
  return PAM_SERVICE_ERR;
}

}  // namespace

extern "C" {

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  return Guarded(pamh, [&] { return Authenticate(pamh, flags, argc, argv); });
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t*, int, int, const char**) { return PAM_IGNORE; }

PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t* pamh, int, int, const char**) {
  return Guarded(pamh, [&] { return Account(pamh); });
}

PAM_EXTERN int pam_sm_chauthtok(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  return Guarded(pamh, [&] { return ChangePassword(pamh, flags, argc, argv); });
}

PAM_EXTERN int pam_sm_open_session(pam_handle_t*, int, int, const char**) { return PAM_IGNORE; }

PAM_EXTERN int pam_sm_close_session(pam_handle_t*, int, int, const char**) { return PAM_IGNORE; }

}  // extern "C"
