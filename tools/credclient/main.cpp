// The sign-in client: proves a directory user's password to the agent over its pipe, fetches
// the device random key and records the sign-in in the agent's journal; also asks whether the
// agent is ready and drives its test switches. Secrets are never printed.
#include <openssl/crypto.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "cli/parse.hpp"
#include "client/pipe_client.hpp"
#include "platform/host.hpp"
#include "platform/terminal.hpp"

namespace credclient = client;

namespace {

// Exit codes: 0 success; a refusal by the agent exits with kRefused + its pipe error code.
enum Exit : int {
  kOk = 0,
  kLocalFailure = 1,      // bad input (an empty password) or a failure on this side
  kAgentUnreachable = 2,  // no agent on the pipe, or it broke the connection off
  kAgentNotProved = 3,    // the agent could not prove it holds the user's verifier
  kNotReady = 4,          // status: cloud not connected or no master key yet
  kRefused = 10,          // 10 + code: 13 wrong password, 18 user disabled, ...
};

// Pipe code 3 exits with 13. A code outside 0 to 89 falls back to plain kRefused, so the result
// stays between 10 and 99.
int RefusedExit(const credclient::Refusal& r) { return kRefused + (r.code >= 0 && r.code < 90 ? r.code : 0); }

// Cuts the connection when the agent has not finished answering within the time limit, so a
// hung agent never hangs its client.
class Watchdog {
 public:
  // Starts the timer thread, or none when the limit is 0. The thread holds a reference to client,
  // so the client must live until Disarm has returned.
  void Arm(credclient::PipeClient& client, std::chrono::seconds limit) {
    if (limit.count() <= 0) return;
    thread_ = std::jthread([this, &client, limit](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // Nothing notifies cv and the predicate stays false, so the wait ends at the limit or on a
      // stop request, and stray wakeups are ignored. The result is false in both cases;
      // stop_requested() tells them apart.
      if (!cv.wait_for(lock, stop, limit, [] { return false; }) && !stop.stop_requested()) {
        // Set before the interruption, so the call that fails because of it already finds Fired()
        // true.
        fired_ = true;
        client.Interrupt();
      }
    });
  }
  // Wakes the thread and waits for it, after which it no longer touches the client. Calling this
  // twice, or without Arm, does nothing, because the thread is then not joinable.
  void Disarm() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  bool Fired() const { return fired_; }

 private:
  std::atomic<bool> fired_{false};
  std::jthread thread_;
};

// Shared by Session and Unreachable. It follows one connection at a time, which suits a process
// that opens one session per command.
Watchdog g_watchdog;
// main replaces this with the --timeout value before any session opens.
std::chrono::seconds g_timeout{60};

// Disarm comes first so that the watchdog can no longer fire between the check and the message. A
// fired watchdog explains the broken connection better than the error it caused; the exit code is
// the same either way.
int Unreachable(const core::Error& err) {
  g_watchdog.Disarm();
  if (g_watchdog.Fired()) {
    std::fprintf(stderr, "error: no answer from the agent within %llds\n", static_cast<long long>(g_timeout.count()));
  } else {
    std::fprintf(stderr, "error: %s\n", err.Message().c_str());
  }
  return kAgentUnreachable;
}

// One connection to the agent, under the watchdog for as long as it lives.
class Session {
 public:
  explicit Session(const std::string& pipe) {
    auto c = credclient::PipeClient::Dial(pipe.empty() ? credclient::DefaultPipePath() : std::filesystem::path(pipe),
                                          credclient::ExpectedServerAccount());
    if (!c) {
      error = c.error();
      return;
    }
    client = std::move(*c);
    g_watchdog.Arm(*client, g_timeout);
  }
  // The watchdog stops before the connection goes.
  ~Session() { g_watchdog.Disarm(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::unique_ptr<credclient::PipeClient> client;
  std::optional<core::Error> error;
};

// Records the outcome in the agent's journal; a failure to record is reported, not fatal.
void Record(credclient::PipeClient& c, bool succeeded, const std::string& user) {
  const auto record = credclient::SignInActivity(succeeded, user, platform::HostName(), credclient::NowMillis());
  // Separates a lost connection from an agent that answers but does not record. Both give a
  // warning on standard error and leave the command's exit code as it was.
  auto r = c.AddActivity(record);
  if (!r) {
    std::fprintf(stderr, "warning: could not record %s: %s\n", record.Event.c_str(), r.error().Message().c_str());
  } else if (!r->success) {
    std::fprintf(stderr, "warning: the agent did not record %s\n", record.Event.c_str());
  } else {
    std::printf("activity: %s recorded\n", record.Event.c_str());
  }
}

// Takes the password by reference so that the caller's own buffer is wiped, not a copy. The steps
// share one connection: prove the password, fetch the key, record the outcome.
int SignIn(const std::string& pipe, const std::string& user, std::string& password) {
  Session c(pipe);
  if (!c.client) {
    // OPENSSL_cleanse is used because the compiler may drop an ordinary memset on memory that is
    // not read again.
    OPENSSL_cleanse(password.data(), password.size());
    return Unreachable(*c.error);
  }
  auto r = c.client->SignIn(user, password);
  // Wiped right after its last use and before the result is looked at, so every return below
  // leaves with the password cleared.
  OPENSSL_cleanse(password.data(), password.size());
  // A broken connection is not recorded, since the journal is reached over that same connection. A
  // refusal or a failed proof leaves it usable, and those are recorded.
  if (!r) return Unreachable(r.error());
  if (r->refusal) {
    std::fprintf(stderr, "sign-in refused: %s\n", credclient::Describe(*r->refusal).c_str());
    Record(*c.client, false, user);
    return RefusedExit(*r->refusal);
  }
  // Here the agent accepted the password but did not prove itself, so the random key is not
  // requested.
  if (r->serverProofMismatch) {
    std::fprintf(stderr, "sign-in stopped: the agent's proof did not match (it does not hold this user's verifier)\n");
    Record(*c.client, false, user);
    return kAgentNotProved;
  }
  std::printf("signed in: %s (user id %s), channel encrypted (AES-256-GCM)\n", user.c_str(), r->userID.c_str());

  // Asked for on the connection that has just signed in.
  auto key = c.client->GetRandomKey(user);
  if (!key) return Unreachable(key.error());
  if (key->refusal) {
    std::fprintf(stderr, "random key refused: %s\n", credclient::Describe(*key->refusal).c_str());
    // The password was proved, but without the key the journal still gets a failed sign-in.
    Record(*c.client, false, user);
    return RefusedExit(*key->refusal);
  }
  std::printf("random key: %zu bytes, fingerprint %s\n", key->key.size(), credclient::Fingerprint(key->key).c_str());
  // Wiped as soon as the length and fingerprint have been printed.
  OPENSSL_cleanse(key->key.data(), key->key.size());
  // Success is recorded once both the password and the key have gone through.
  Record(*c.client, true, user);
  return kOk;
}

// Both questions are asked before anything is printed, so a failure halfway leaves no partial
// report on standard output.
int Status(const std::string& pipe) {
  Session c(pipe);
  if (!c.client) return Unreachable(*c.error);
  auto connected = c.client->CheckWebsocketConnected();
  if (!connected) return Unreachable(connected.error());
  auto master = c.client->CheckMasterKey();
  if (!master) return Unreachable(master.error());
  std::printf("cloud connection: %s\n", *connected ? "connected" : "not connected");
  std::printf("master key:       %s\n", *master ? "present" : "not yet received");
  // Both must hold: connected without a master key still exits with 4.
  return *connected && *master ? kOk : kNotReady;
}

// Runs one call that has a plain success or refusal as its answer. what names the command in error
// messages and done is the line printed on success.
int Simple(const std::string& pipe, const std::string& what,
           const std::function<core::Result<credclient::Reply>(credclient::PipeClient&)>& call,
           const std::string& done) {
  Session c(pipe);
  if (!c.client) return Unreachable(*c.error);
  auto r = call(*c.client);
  if (!r) return Unreachable(r.error());
  if (!r->success) {
    if (r->refusal) {
      std::fprintf(stderr, "%s refused: %s\n", what.c_str(), credclient::Describe(*r->refusal).c_str());
      return RefusedExit(*r->refusal);
    }
    std::fprintf(stderr, "%s refused\n", what.c_str());
    // A refusal without details has no pipe code to add, so the exit code is 10 itself.
    return kRefused;
  }
  std::printf("%s\n", done.c_str());
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Sign-in client of the identity agent: talks to the agent's pipe, velkorn-service in $ORBIX_PIPE_DIR."};
  cli::RequireSubcommand(app);
  std::string pipe;
  app.add_option("--pipe", pipe, "path of the agent's pipe (default " + credclient::DefaultPipePath().string() + ")");
  int timeout = 60;
  app.add_option("--timeout", timeout, "seconds to wait for the agent's answers, 0 for no limit")
      ->capture_default_str()
      ->check(CLI::Range(0, 86400));
  app.footer(
      "Exit codes: 0 success, 1 local failure (an empty password included), 2 agent unreachable, 3 agent proof\n"
      "mismatch, 4 agent not ready, 10+N the agent refused with pipe error code N (13 wrong password, 18 user\n"
      "disabled, ...), 64 bad command line.");

  auto* signin = app.add_subcommand("signin", "prove a user's password, fetch the random key, record the sign-in");
  std::string user, password;
  bool passwordStdin = false;
  signin->add_option("--user,-u", user, "directory user name")
      ->required()
      ->check(CLI::Validator([](std::string& v) { return v.empty() ? std::string("the user name is empty") : ""; },
                             "NAME"));
  auto* pwStdin = signin->add_flag("--password-stdin", passwordStdin, "read the password from the first line of stdin (at a terminal: asked for, not shown)");
  signin->add_option("--password", password, "the password (visible to other processes; prefer --password-stdin)")
      ->excludes(pwStdin);

  auto* status = app.add_subcommand("status", "is the agent connected to the cloud and holding the master key?");

  auto* setConnected = app.add_subcommand("set-connected", "switch the simulated cloud disconnection (testing)");
  bool connected = true;
  setConnected->add_option("state", connected, "true to connect, false to disconnect")->required();

  auto* checkLogin = app.add_subcommand("check-login", "announce a sign-in check by process id");
  std::uint64_t pid = 0;
  checkLogin->add_option("--pid", pid, "process id")
      ->required()
      ->check(CLI::Validator(
          [](std::string& v) {
            // Process ids are 32-bit numbers on both systems.
            const bool digits = !v.empty() && v.size() <= 10 && v.find_first_not_of("0123456789") == std::string::npos;
            if (digits && std::stoull(v) <= 0xFFFFFFFFull) return std::string();
            return "'" + v + "' is not a process id (0 to 4294967295)";
          },
          "PID"));

  if (int rc = cli::Parse(app, argc, argv); rc >= 0) return rc;
  g_timeout = std::chrono::seconds(timeout);

  if (signin->parsed()) {
    if (passwordStdin) {
      std::optional<std::string> line;
      if (platform::StdinIsTerminal()) {
        // At a terminal the user types it: asked for, and not shown.
        std::fprintf(stderr, "Password for %s: ", user.c_str());
        line = platform::ReadLineWithoutEcho();
        std::fputc('\n', stderr);
      } else if (std::string read; std::getline(std::cin, read)) {
        line = std::move(read);
      }
      // A closed or empty standard input gives no password, not an empty one.
      if (!line) {
        std::fprintf(stderr, "error: no password on standard input (--password-stdin reads its first line)\n");
        return kLocalFailure;
      }
      password = std::move(*line);
      if (!password.empty() && password.back() == '\r') password.pop_back();
    } else if (signin->count("--password") == 0) {
      std::fprintf(stderr, "error: give --password-stdin or --password\n");
      return kLocalFailure;
    }
    if (password.empty()) {
      std::fprintf(stderr, "error: the password is empty; nothing was sent to the agent\n");
      return kLocalFailure;
    }
    return SignIn(pipe, user, password);
  }
  if (status->parsed()) return Status(pipe);
  if (setConnected->parsed()) {
    return Simple(
        pipe, "set-connected", [&](credclient::PipeClient& c) { return c.SetConnected(connected); },
        connected ? "cloud connection: reconnected" : "cloud connection: cut, and kept down until set-connected true");
  }
  if (checkLogin->parsed()) {
    return Simple(
        pipe, "check-login", [&](credclient::PipeClient& c) { return c.CheckLogin(pid); },
        "sign-in check recorded for process " + std::to_string(pid));
  }
  return kLocalFailure;
}
