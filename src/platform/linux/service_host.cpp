/*
 * Runs a service until SIGTERM or SIGINT arrives. Both are blocked before start, since new threads
 * inherit the mask and sigwait needs them blocked; a signal arriving during start stays pending
 * until sigwait takes it.
 */
#include <csignal>
#include <pthread.h>

#include <cerrno>
#include <cstring>

#include "platform/service_host.hpp"

namespace platform {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void IgnoreWriteSignals() {
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
}

core::Status RunService(const ServiceConfig&, const std::function<core::Status()>& start,
                        const std::function<core::Status()>& stop) {
  BlockStopSignals();
  // After a failed start, stop is not called.
  if (auto st = start(); !st) return st;
  sigset_t set = StopSignals();
  int sig = 0;
  int rc = sigwait(&set, &sig);
  if (rc != 0) return core::Fail(core::Errorf("sigwait: {}", std::strerror(rc)));
  return stop();
}

}  // namespace platform
