#pragma once
// Which process is which: an id the system may give again later, and a stamp of when the
// process began that tells a later holder of the same id apart from the first one.
#include <cstdint>
#include <optional>

namespace platform {

std::int64_t CurrentProcessId();

// When the process with this id began, in the system's own units (comparable only with
// another stamp of this call); nullopt when no live process has the id or it cannot be seen.
std::optional<std::uint64_t> ProcessStartStamp(std::int64_t pid);

}  // namespace platform
