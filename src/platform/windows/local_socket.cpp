#include "platform/local_socket.hpp"

#include <cstdlib>

namespace platform {
namespace {
const core::Error kNotAvailable{"named pipes: not available in this build yet"};
}  // namespace

std::filesystem::path PipeDir() {
  const char* env = std::getenv("ORBIX_PIPE_DIR");
  return env != nullptr && *env != '\0' ? std::filesystem::path(env) : std::filesystem::path(R"(\\.\pipe)");
}

std::filesystem::path PipePath(std::string_view name) { return PipeDir() / std::filesystem::path(name); }

core::Result<std::unique_ptr<LocalListener>> ListenLocal(const std::filesystem::path&) { return core::Fail(kNotAvailable); }

core::Result<std::unique_ptr<LocalConnection>> DialLocal(const std::filesystem::path&) { return core::Fail(kNotAvailable); }

}  // namespace platform
