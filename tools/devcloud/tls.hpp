#pragma once
// The development cloud's TLS material: a development CA and a server certificate for
// 127.0.0.1 and localhost signed by it, made on first start into the state folder. The CA's
// private key is used once and never stored, so nothing else can be signed by that CA later.
// Agents trust ca.pem through SSL_CERT_FILE.
#include "core/error.hpp"
#include "devcloud/state.hpp"

namespace devcloud {

// Makes ca.pem, server.pem and server.key (0600) unless all three exist.
core::Status EnsureTlsFiles(const StateLayout& layout);

}  // namespace devcloud
