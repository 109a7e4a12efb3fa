#pragma once
// The certificate authorities the system itself trusts for TLS servers, for a TLS library that
// does not read the system's store by itself.
#include <string>
#include <vector>

#include "core/error.hpp"

namespace platform {

// DER-encoded certificates. Windows: the local machine's "ROOT" system store. Linux: none, as
// OpenSSL reads the system's bundle (or SSL_CERT_FILE/SSL_CERT_DIR) by itself.
core::Result<std::vector<std::string>> SystemRootCertificates();

}  // namespace platform
