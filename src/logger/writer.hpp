#pragma once
// The byte sink that formatted log entries go to.
#include <cstddef>
#include <string_view>

#include "core/error.hpp"

namespace logger {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes bytes; returns how many were taken.
  virtual core::Result<size_t> Write(std::string_view bytes) = 0;
};

}  // namespace logger
