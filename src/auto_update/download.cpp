#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <vector>

#include <curl/curl.h>

#include "auto_update/auto_update.hpp"
#include "platform/file.hpp"

namespace auto_update {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The package file is created only once the response starts to arrive, so a request that
// fails outright leaves nothing behind.
struct Sink {
  std::filesystem::path path;
  std::optional<platform::File> file;
  std::optional<core::Error> error;
  std::uint64_t maxBytes = 0;
  std::uint64_t written = 0;
  bool tooLarge = false;

  bool Open() {
    if (file) return true;
    auto f = platform::File::Open(path, platform::FileMode::kWriteExclusive, 0600);
    if (!f) {
      error = f.error();
      return false;
    }
    file.emplace(std::move(*f));
    return true;
  }
};

size_t WriteBody(char* data, size_t size, size_t count, void* userdata) {
  auto* sink = static_cast<Sink*>(userdata);
  size_t n = size * count;
  if (n > sink->maxBytes - sink->written) {
    sink->tooLarge = true;
    return 0;
  }
  sink->written += n;
  if (!sink->Open()) return 0;
  if (auto st = sink->file->Write(std::string_view(data, n)); !st) {
    sink->error = st.error();
    return 0;
  }
  return n;
}

// Called about once a second, also while nothing arrives: a non-zero answer aborts the transfer.
int Progress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* stops = static_cast<const std::vector<std::stop_token>*>(userdata);
  for (const auto& stop : *stops) {
    if (stop.stop_requested()) return 1;
  }
  return 0;
}

}  // namespace

core::Status downloadFile(const std::filesystem::path& path, std::string_view url, const DownloadLimits& limits) {
  GlobalInit();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return core::Fail("curl: cannot create a transfer");
  std::string urlText(url);
  Sink sink{path, std::nullopt, std::nullopt, limits.maxBytes};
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
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // No overall limit, but no stall either: the download runs on the thread that handles every
  // cloud message.
  const long stallSeconds = static_cast<long>(std::max<std::int64_t>(1, limits.stallTime.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, stallSeconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, limits.minBytesPerSecond));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stallSeconds);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &limits.stops);
  // The same trust store as the cloud connection.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0')
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0')
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);

  CURLcode rc = curl_easy_perform(h);
  if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    if (sink.file) (void)sink.file->Close();
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return core::Fail(core::Errorf("Get \"{}\": package larger than {} bytes", urlText, limits.maxBytes));
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) return core::Fail(core::Errorf("Get \"{}\": download abandoned at stop", urlText));
  if (sink.error) return core::Fail(*sink.error);
  if (rc != CURLE_OK) {
    return core::Fail(core::Errorf("Get \"{}\": {}", urlText, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
  }
  if (!sink.Open()) return core::Fail(*sink.error);  // an empty body still makes the file
  return sink.file->Close();
}

}  // namespace auto_update
