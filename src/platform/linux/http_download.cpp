/*
 * Streams one HTTP or HTTPS body into the caller's sink, using a fresh curl handle per call.
 * HttpGet keeps a Transfer on its stack that the body and progress callbacks share through curl's
 * user pointers. A callback that wants to end the download notes the reason there or returns
 * non-zero, and HttpGet turns that into a specific error once curl has returned.
 */
#include "platform/http_download.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {
namespace {

void GlobalInit() {
  static std::once_flag once;
  // Threads that arrive during the first call wait here until curl's global setup is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const BodySink* sink;
  const DownloadLimits* limits;
  std::uint64_t received = 0;
  bool tooLarge = false;
  std::optional<core::Error> sinkError;
};

size_t WriteBody(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * count;
  // Comparing with what remains avoids overflow in a sum, and received never exceeds maxBytes.
  // With a limit of 100 and 90 received, 10 more bytes pass and 11 are refused.
  if (n > t->limits->maxBytes - t->received) {
    t->tooLarge = true;
    return 0;
  }
  t->received += n;
  if (auto st = (*t->sink)(std::string_view(data, n)); !st) {
    t->sinkError = st.error();
    // Returning fewer bytes than offered makes curl abort with a general write error, so the real
    // cause is kept in sinkError.
    return 0;
  }
  return n;
}

// Called about once a second, also while nothing arrives: a non-zero answer aborts the transfer.
int Progress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* t = static_cast<const Transfer*>(userdata);
  for (const auto& stop : t->limits->stops) {
    if (stop.stop_requested()) return 1;
  }
  return 0;
}

}  // namespace

core::Status HttpGet(std::string_view url, const DownloadLimits& limits, const BodySink& sink) {
  GlobalInit();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return core::Fail("curl: cannot create a transfer");
  const std::string urlText(url);
  Transfer transfer{&sink, &limits};
  char errbuf[CURL_ERROR_SIZE] = {};

  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, urlText.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // At least one second, because curl takes zero as its default connect timeout and as no stall
  // check at all. There is no limit on total time: only a rate that stays too low for this long
  // ends the transfer.
  const long stallSeconds = static_cast<long>(std::max<std::int64_t>(1, limits.stallTime.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, stallSeconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, limits.minBytesPerSecond));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stallSeconds);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 15L);
  // Lets curl refuse early when the server announces its size; WriteBody enforces the limit when
  // it does not.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
  // Curl calls the progress function only when this is switched off.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  // The same trust store as the cloud connection.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0')
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0')
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);

  const CURLcode rc = curl_easy_perform(h);
  // The recorded causes come before the general rc check, which would otherwise report them as
  // plain write failures.
  if (transfer.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
    return core::Fail(core::Wrapf(kDownloadTooLarge, "Get \"{}\": package larger than {} bytes", urlText, limits.maxBytes));
  if (rc == CURLE_ABORTED_BY_CALLBACK) return core::Fail(core::Errorf("Get \"{}\": download abandoned at stop", urlText));
  if (transfer.sinkError) return core::Fail(*transfer.sinkError);
  if (rc != CURLE_OK)
    return core::Fail(core::Errorf("Get \"{}\": {}", urlText, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
  return core::Ok();
}

}  // namespace platform
