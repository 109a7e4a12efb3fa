#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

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

  bool Open() {
    if (file) return true;
    auto f = platform::File::Open(path, platform::FileMode::kWriteTruncate, 0666);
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
  if (!sink->Open()) return 0;
  if (auto st = sink->file->Write(std::string_view(data, n)); !st) {
    sink->error = st.error();
    return 0;
  }
  return n;
}

}  // namespace

core::Status downloadFile(const std::filesystem::path& path, std::string_view url) {
  GlobalInit();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return core::Fail("curl: cannot create a transfer");
  std::string urlText(url);
  Sink sink{path, std::nullopt, std::nullopt};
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
  // The same trust store as the cloud connection.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0')
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0')
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);

  CURLcode rc = curl_easy_perform(h);
  if (sink.error) return core::Fail(*sink.error);
  if (rc != CURLE_OK) {
    return core::Fail(core::Errorf("Get \"{}\": {}", urlText, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
  }
  if (!sink.Open()) return core::Fail(*sink.error);  // an empty body still makes the file
  return sink.file->Close();
}

}  // namespace auto_update
