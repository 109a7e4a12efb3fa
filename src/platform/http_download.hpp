#pragma once
// An HTTP(S) GET whose body is handed over piece by piece, with the system's proxy settings and
// trust store. Linux: libcurl (proxy variables, SSL_CERT_FILE/SSL_CERT_DIR). Windows: WinHTTP
// (the system proxy, the system trust store, plus the certificates of SSL_CERT_FILE; with the
// file no redirect is followed).
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace platform {

// There is no overall time limit, but a transfer that stalls fails: connecting (through a proxy
// included) must finish within stallTime, and a transfer that moves fewer than
// minBytesPerSecond bytes a second for stallTime is abandoned. TCP keep-alive probes (where the
// system offers them to the client) notice a peer that vanished.
struct DownloadLimits {
  std::chrono::seconds stallTime{60};
  long minBytesPerSecond = 1;
  // A body larger than this (announced or counted) fails with kDownloadTooLarge.
  std::uint64_t maxBytes = std::uint64_t{2} << 30;
  // The transfer is abandoned within about a second when any of these fires.
  std::vector<std::stop_token> stops;
};

// The cause of the error of a body above DownloadLimits::maxBytes.
inline const core::Error kDownloadTooLarge{"download larger than allowed"};

// Receives the body in order; an error ends the transfer and is returned as is.
using BodySink = std::function<core::Status(std::string_view piece)>;

// GETs an http or https url, following redirects, and hands the body to sink whatever the HTTP
// status. Errors read "Get \"URL\": reason"; a stop gives the reason "download abandoned at
// stop", a body above the limit "package larger than N bytes" (with kDownloadTooLarge as cause).
core::Status HttpGet(std::string_view url, const DownloadLimits& limits, const BodySink& sink);

}  // namespace platform
