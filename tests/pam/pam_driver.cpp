// What a program that signs people in does with PAM, in one process: pam_start on a service,
// then the stages asked for, then pam_end, the conversation answering each hidden prompt with
// the next password given. Run under pam_wrapper (PAM_WRAPPER_SERVICE_DIR names the service
// files), so the module is loaded here as login or sshd would load it. It prints one line per
// result, prompt, message and syslog line, and what the process looked like before and after
// (threads, SIGPIPE's disposition), for the tests to read.
//   pam_driver SERVICE USER [auth] [account] [password] -- PASSWORD...
#include <security/pam_appl.h>
#include <signal.h>
#include <syslog.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_passwords;
std::size_t g_next = 0;

int Converse(int n, const pam_message** msgs, pam_response** out, void*) {
  auto* replies = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(n), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    const pam_message* m = msgs[i];
    switch (m->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        std::printf("prompt: %s\n", m->msg);
        if (g_next >= g_passwords.size()) {
          std::printf("prompt unanswered\n");
          std::free(replies);
          return PAM_CONV_ERR;
        }
        replies[i].resp = strdup(g_passwords[g_next++].c_str());
        break;
      case PAM_PROMPT_ECHO_ON:
        std::printf("visible prompt: %s\n", m->msg);
        std::free(replies);
        return PAM_CONV_ERR;
      case PAM_ERROR_MSG:
        std::printf("error message: %s\n", m->msg);
        break;
      default:
        std::printf("info message: %s\n", m->msg);
        break;
    }
  }
  *out = replies;
  return PAM_SUCCESS;
}

void Line(int priority, const char* format, va_list args) {
  char text[2048];
  std::vsnprintf(text, sizeof text, format, args);
  std::printf("syslog %d %d: %s\n", LOG_FAC(priority) << 3, LOG_PRI(priority), text);
  std::fflush(stdout);
}

int Threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

void* SigpipeHandler() {
  struct sigaction sa {};
  sigaction(SIGPIPE, nullptr, &sa);
  return reinterpret_cast<void*>(sa.sa_handler);
}

}  // namespace

// The syslog lines of libpam and the module land here instead of the machine's log.
extern "C" {
void vsyslog(int priority, const char* format, va_list args) { Line(priority, format, args); }
void syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Line(priority, format, args);
  va_end(args);
}
void __vsyslog_chk(int priority, int, const char* format, va_list args) { Line(priority, format, args); }
void __syslog_chk(int priority, int, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Line(priority, format, args);
  va_end(args);
}
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: pam_driver SERVICE USER [auth] [account] [password] -- PASSWORD...\n");
    return 64;
  }
  std::vector<std::string> stages;
  int i = 3;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) stages.emplace_back(argv[i]);
  for (++i; i < argc; ++i) g_passwords.emplace_back(argv[i]);

  const int threadsBefore = Threads();
  void* sigpipeBefore = SigpipeHandler();
  const pam_conv conv{Converse, nullptr};
  pam_handle_t* pamh = nullptr;
  int rc = pam_start(argv[1], argv[2], &conv, &pamh);
  if (rc != PAM_SUCCESS) {
    std::printf("pam_start %d\n", rc);
    return 1;
  }
  pam_set_item(pamh, PAM_RHOST, "127.0.0.1");
  pam_set_item(pamh, PAM_TTY, "ssh");
  for (const std::string& stage : stages) {
    const auto start = std::chrono::steady_clock::now();
    if (stage == "auth") {
      rc = pam_authenticate(pamh, 0);
    } else if (stage == "account") {
      rc = pam_acct_mgmt(pamh, 0);
    } else if (stage == "password") {
      rc = pam_chauthtok(pamh, 0);
    } else {
      std::fprintf(stderr, "unknown stage %s\n", stage.c_str());
      return 64;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("%s %d (%s) in %lld ms\n", stage.c_str(), rc, pam_strerror(pamh, rc), static_cast<long long>(ms.count()));
    std::fflush(stdout);
  }
  pam_end(pamh, rc);
  std::printf("threads before %d after %d\n", threadsBefore, Threads());
  std::printf("sigpipe %s\n", SigpipeHandler() == sigpipeBefore ? "unchanged" : "changed");
  std::fflush(stdout);
  return 0;
}
