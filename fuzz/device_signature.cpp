// The device signature file in the data folder, read at every start and compared with a
// fresh signature.
#include "device_uuid/device_signature.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {
// The folder and path are made on the first call and kept in a static, so later inputs overwrite
// the same file. mkdtemp fills in the X characters in place, which is why it gets the string's own
// writable buffer.
const std::filesystem::path& File() {
  static const std::filesystem::path file = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz_signature_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    return std::filesystem::path(tmpl) / "device_signature";
  }();
  return file;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    // The enclosing block closes the stream, so the bytes are flushed before LoadFromFile opens
    // the file. Truncation drops what an earlier input or SaveToFile left there.
    std::ofstream out(File(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto stored = device_uuid::LoadFromFile(File());
  // Refused content is an accepted outcome; the checks below apply only to a signature that
  // loaded.
  if (!stored) return 0;
  static const device_uuid::DeviceSignature fresh{"4c4c4544-0000-1010-8000-b2c04f4e4e31",
                                                  std::vector<std::string>{"S3YJNX0K"},
                                                  std::vector<std::string>{"52:54:00:12:34:56"}};
  const int score = device_uuid::SignatureScore(*stored, fresh);
  // Both ends count as valid scores: 0 and 100 pass, -1 and 101 abort.
  if (score < 0 || score > 100) std::abort();
  (void)fmt::format("{}", *stored);
  // What was read saves and reads back the same.
  if (!device_uuid::SaveToFile(File(), *stored)) std::abort();
  auto again = device_uuid::LoadFromFile(File());
  if (!again || !(*again == *stored)) std::abort();
  return 0;
}
