#pragma once
// Proxy choice for the cloud connection from the usual environment variables.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace websocket {

struct ProxyEnv {
  std::string HttpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string HttpProxy;   // HTTP_PROXY, else http_proxy
  std::string NoProxy;     // NO_PROXY, else no_proxy
  static ProxyEnv FromEnvironment();
};

// An HTTP proxy that tunnels with CONNECT.
struct Proxy {
  std::string Host;           // without brackets for IPv6
  std::string Port;           // "80" when the URL names none
  std::string Authorization;  // "Basic ..." when the URL carries user information, else ""
};

// The proxy for a TLS connection to host:port, or nullopt for a direct one. HTTPS_PROXY is
// used, else HTTP_PROXY; NO_PROXY lists exempt hosts ("*", names matching themselves and their
// subdomains, ".name" matching subdomains only, IP addresses, IPv4 CIDR blocks, each with an
// optional ":port"). A proxy URL without scheme means http://; other schemes are refused.
core::Result<std::optional<Proxy>> ProxyFor(const ProxyEnv& env, std::string_view host, std::string_view port);

}  // namespace websocket
