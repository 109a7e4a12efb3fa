#pragma once
// Windows line ends for the log files: every line feed becomes carriage return plus line feed.
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "logger/writer.hpp"

namespace logger {

// Returned when the destination has no room for the next output.
inline const core::Error kErrShortDst{"transform: short destination buffer"};

struct TransformResult {
  size_t written = 0;
  size_t read = 0;
  core::Status status;
};

// A stateless streaming transformer. A carriage return already before a line feed is not
// recognised: it stays, followed by the new pair.
class ToCRLF {
 public:
  TransformResult Transform(std::span<char> dst, std::string_view src, bool atEOF) const;
  void Reset() {}
};

// Size of the working buffer between the transformer and the destination; a longer entry
// reaches the destination in several writes.
inline constexpr size_t kCrLfBufferSize = 4096;

// Passes everything written through ToCRLF into dst.
class CrLfWriter : public Writer {
 public:
  explicit CrLfWriter(std::shared_ptr<Writer> dst) : dst_(std::move(dst)) {}
  core::Result<size_t> Write(std::string_view bytes) override;

 private:
  std::shared_ptr<Writer> dst_;
  ToCRLF transform_;
};

std::unique_ptr<Writer> NewCrLfWriter(std::shared_ptr<Writer> dst);

}  // namespace logger
