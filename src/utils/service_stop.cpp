/*
 * Holds one process-wide stop source, built on first use and guarded by a mutex because the test
 * reset replaces it.
 */
#include "utils/service_stop.hpp"

#include <mutex>

namespace utils {
namespace {

std::mutex g_mu;
std::stop_source& Source() {
  static std::stop_source source;
  return source;
}

}  // namespace

std::stop_token ServiceStopToken() {
  std::lock_guard lock(g_mu);
  return Source().get_token();
}

void FireServiceStop() {
  std::lock_guard lock(g_mu);
  Source().request_stop();
}

bool IsServiceAborted() {
  std::lock_guard lock(g_mu);
  return Source().stop_requested();
}

void ResetServiceStopForTest() {
  std::lock_guard lock(g_mu);
  // Tokens handed out earlier stay tied to the old source.
  Source() = std::stop_source();
}

}  // namespace utils
