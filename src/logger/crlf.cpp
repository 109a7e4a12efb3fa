/*
 * Expands line feeds while copying text through a fixed buffer; the writer calls the transformer
 * again from the first unread byte until the input is used up.
 */
#include "logger/crlf.hpp"

#include <array>

namespace logger {

TransformResult ToCRLF::Transform(std::span<char> dst, std::string_view src, bool /*atEOF*/) const {
  TransformResult r;
  while (r.read < src.size()) {
    char c = src[r.read];
    size_t need = c == '\n' ? 2 : 1;
    // A pair is written whole or not at all: with one byte left, a line feed waits for the next
    // call.
    if (dst.size() - r.written < need) {
      r.status = core::Fail(kErrShortDst);
      return r;
    }
    if (c == '\n') dst[r.written++] = '\r';
    dst[r.written++] = c;
    ++r.read;
  }
  return r;
}

core::Result<size_t> CrLfWriter::Write(std::string_view bytes) {
  std::array<char, kCrLfBufferSize> buf;
  size_t taken = 0;
  for (;;) {
    TransformResult r = transform_.Transform(buf, bytes.substr(taken), false);
    if (r.written > 0) {
      auto w = dst_->Write(std::string_view(buf.data(), r.written));
      if (!w) return core::Fail(w.error());
    }
    taken += r.read;
    // The result counts source bytes only: "a\n" returns 2 although 3 bytes went out.
    if (r.status) return taken;
    // A full buffer is fine as long as something moved.
    if (r.written == 0 && r.read == 0) return core::Fail(r.status.error());
  }
}

std::unique_ptr<Writer> NewCrLfWriter(std::shared_ptr<Writer> dst) { return std::make_unique<CrLfWriter>(std::move(dst)); }

}  // namespace logger
