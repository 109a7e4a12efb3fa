// The encrypted layer of a signed-in pipe connection. Byte 0 picks: a frame straight from
// the client (must never decrypt: nobody can forge a tag), or a message written by the layer,
// read back whole (must give the message) or with one byte changed (must fail).
#include "ipc/encrypted_channel.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {
ipc::IPipe& Layer() {
  static const std::array<std::uint8_t, ipc::kSessionKeySize> key{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                                  12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                                                  23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  static auto layer = ipc::NewEncryptedChannel(key);
  if (!layer) std::abort();
  return **layer;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  switch (data[0] % 3) {
    case 0:
      if (Layer().Read(rest)) std::abort();
      break;
    case 1: {
      auto frame = Layer().Write(rest);
      if (!frame) std::abort();
      auto back = Layer().Read(*frame);
      if (!back || *back != rest) std::abort();
      break;
    }
    default: {
      auto frame = Layer().Write(rest);
      if (!frame) std::abort();
      const std::size_t at = (std::size_t{data[1]} << 8 | data[2]) % frame->size();
      (*frame)[at] = static_cast<char>((*frame)[at] ^ 0x01);
      if (Layer().Read(*frame)) std::abort();
      // Cut short anywhere: also refused.
      if (Layer().Read(std::string_view(*frame).substr(0, at))) std::abort();
      break;
    }
  }
  return 0;
}
