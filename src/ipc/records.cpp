/*
 * Tests for the two specific errors first and falls back to the internal code.
 */
#include "ipc/records.hpp"

namespace ipc {

int ErrorCodeOf(const core::Error& err) {
  if (core::Is(err, core::kUserForbidden)) return kCodeUserForbidden;
  if (core::Is(err, core::kLoginRequestTimeout)) return kCodeRequestTimeout;
  return kCodeInternal;
}

}  // namespace ipc
