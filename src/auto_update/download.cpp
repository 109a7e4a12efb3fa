#include <optional>
#include <system_error>

#include "auto_update/auto_update.hpp"
#include "platform/file.hpp"
#include "platform/http_download.hpp"

namespace auto_update {

core::Status downloadFile(const std::filesystem::path& path, std::string_view url, const DownloadLimits& limits) {
  // The package file is created only once the response starts to arrive, so a request that
  // fails outright leaves nothing behind.
  std::optional<platform::File> file;
  auto open = [&]() -> core::Status {
    if (file) return core::Ok();
    auto f = platform::File::Open(path, platform::FileMode::kWriteExclusive, 0600);
    if (!f) return core::Fail(f.error());
    file.emplace(std::move(*f));
    return core::Ok();
  };
  auto st = platform::HttpGet(url, limits, [&](std::string_view piece) -> core::Status {
    if (auto opened = open(); !opened) return opened;
    return file->Write(piece);
  });
  if (!st) {
    if (core::Is(st.error(), platform::kDownloadTooLarge)) {
      if (file) (void)file->Close();
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
    return st;
  }
  if (auto opened = open(); !opened) return opened;  // an empty body still makes the file
  return file->Close();
}

}  // namespace auto_update
