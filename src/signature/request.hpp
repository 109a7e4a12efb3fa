#pragma once
// The parts of an HTTP request that a signature covers: method, URL, headers and body.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace signature {

// Headers of the signed handshake.
inline constexpr std::string_view kSignatureHeader = "X-Orbix-Signature";
inline constexpr std::string_view kUserInfoHeader = "X-Orbix-User-Info";
// Optional list of the header values and pseudo-fields a request wants signed.
inline constexpr std::string_view kSignHeadersHeader = "X-Orbix-Sign-Headers";

struct Url {
  std::string Scheme;    // lower case
  std::string Host;      // host and optional port, user information removed
  std::string Path;      // unescaped
  std::string RawPath;   // the path as written, kept only when it differs from the default escaping of Path
  std::string RawQuery;  // without "?"
  bool ForceQuery = false;  // "?" present with nothing after it

  // The path in escaped form: RawPath when it is a valid spelling of Path, else Path escaped.
  std::string EscapedPath() const;
  // The request target: escaped path ("/" when empty), then "?" and the raw query if there is one.
  std::string RequestURI() const;
};

// Parses an absolute URL ("wss://host/path?q") or a request target ("/path?q"). Fragments are
// dropped; opaque URLs ("mailto:x") are not supported.
core::Result<Url> ParseUrl(std::string_view text);

struct Request {
  std::string Method;
  Url URL;
  std::string Host;  // as in the URL unless set otherwise
  std::vector<std::pair<std::string, std::string>> Headers;
  std::optional<std::string> Body;

  // First value of the header, or "" when absent. Names made of HTTP token characters match
  // without regard to letter case; any other name matches only as spelled.
  std::string_view GetHeader(std::string_view name) const;
  void AddHeader(std::string name, std::string value) { Headers.emplace_back(std::move(name), std::move(value)); }
};

// A request for url; an empty port ("host:") is dropped from the host.
core::Result<Request> NewRequest(std::string method, std::string_view url, std::optional<std::string> body = {});

}  // namespace signature
