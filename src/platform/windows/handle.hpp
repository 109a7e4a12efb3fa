#pragma once
// A kernel handle closed when its owner goes; null and INVALID_HANDLE_VALUE hold nothing.
#include <windows.h>

#include <memory>

namespace platform::win {

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

}  // namespace platform::win
