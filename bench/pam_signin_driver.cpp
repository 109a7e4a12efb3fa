// PAM sign-ins as a program that signs people in makes them, in one process under pam_wrapper
// (PAM_WRAPPER_SERVICE_DIR names the service files): COUNT times pam_start, pam_authenticate
// with the password as the conversation's answer, pam_end. Prints each pam_authenticate's wall
// time in microseconds, from the call to its return, and the number that did not give RESULT.
//   pam_signin_driver SERVICE USER PASSWORD COUNT RESULT
#include <security/pam_appl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* g_password = "";

int Converse(int n, const pam_message** msgs, pam_response** out, void*) {
  auto* replies = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(n), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    if (msgs[i]->msg_style == PAM_PROMPT_ECHO_OFF) replies[i].resp = strdup(g_password);
  }
  *out = replies;
  return PAM_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: pam_signin_driver SERVICE USER PASSWORD COUNT RESULT\n");
    return 64;
  }
  // Whole lines, so that pam_wrapper's own lines on standard error never split one.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  g_password = argv[3];
  const int count = std::atoi(argv[4]), want = std::atoi(argv[5]);
  const pam_conv conv{Converse, nullptr};
  int unexpected = 0;
  for (int i = 0; i < count; ++i) {
    pam_handle_t* pamh = nullptr;
    if (pam_start(argv[1], argv[2], &conv, &pamh) != PAM_SUCCESS) return 1;
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = pam_authenticate(pamh, PAM_SILENT);
    const auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    pam_end(pamh, rc);
    if (rc != want) ++unexpected;
    std::printf("%.1f\n", us);
  }
  std::printf("unexpected %d\n", unexpected);
  return 0;
}
