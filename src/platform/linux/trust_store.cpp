#include "platform/trust_store.hpp"

namespace platform {

core::Result<std::vector<std::string>> SystemRootCertificates() { return std::vector<std::string>{}; }

}  // namespace platform
