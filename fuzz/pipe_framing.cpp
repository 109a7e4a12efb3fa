// The pipe's delimiter framing: the split rule alone, and StringIpc reading a stream that
// arrives in arbitrary chunks. Input: byte 0 = how often the rest repeats on the stream (so a
// small input can overrun the frame limit), bytes 1-4 = chunk sizes, the rest = the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fake_connection.hpp"
#include "ipc/channel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const std::size_t repeat = 1 + data[0] % 32;
  std::vector<std::size_t> chunks{data[1] * 37u + 1, data[2] + 1u, data[3] * 513u + 1, data[4] + 1u};
  const std::string_view body(reinterpret_cast<const char*>(data) + 5, size - 5);

  // The split rule on its own, from every offset the reader may pass.
  for (bool eof : {false, true}) {
    for (std::size_t from = 0; from <= body.size(); from += 1 + body.size() / 8) {
      if (auto tok = ipc::tokenize(body, ipc::kDelimiter, eof, from)) {
        if (tok->length > body.size() || tok->advance > body.size() || tok->advance < tok->length) std::abort();
        if (tok->advance == 0 && !body.empty()) std::abort();
      }
    }
  }

  std::string stream;
  for (std::size_t i = 0; i < repeat; ++i) stream.append(body);
  fuzz::FakeConnection conn(stream, chunks);
  ipc::StringIpc ipc(conn, ipc::kDelimiter);
  std::string joined;
  bool first = true;
  for (;;) {
    auto msg = ipc.Read();
    if (!msg) {
      // A failed read stays failed.
      if (ipc.Read()) std::abort();
      return 0;
    }
    if (!*msg) break;
    if ((*msg)->find(ipc::kDelimiter) != std::string::npos) std::abort();
    if ((*msg)->size() > ipc::kMaxBuffered) std::abort();
    if (!first) joined.append(ipc::kDelimiter);
    joined.append(**msg);
    first = false;
  }
  // Nothing lost, nothing invented: the messages and delimiters give back the stream.
  if (joined != stream && joined + std::string(ipc::kDelimiter) != stream) std::abort();
  (void)ipc.Write(joined.substr(0, 16));
  return 0;
}
