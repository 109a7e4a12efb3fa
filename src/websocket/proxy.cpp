/*
 * Turns the proxy environment variables into one of three outcomes: a direct connection, a tunnel,
 * or an error. ProxyFor picks the URL, checks the exemption list and only then parses the URL, so
 * a malformed proxy URL does not stop an exempt host. The helpers share no state, and the
 * environment is read only through FromEnvironment, so ProxyFor also works on a ProxyEnv filled in
 * by hand.
 */
#include "websocket/proxy.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "signature/base64.hpp"

namespace websocket {
namespace {

// A variable set to an empty string counts as unset, so the lower-case name still gets its turn.
std::string FirstSet(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: tolower is undefined for the negative values a plain char
  // may hold.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "host", "host:port", "[v6]" or "[v6]:port" into host and port ("" when absent).
std::pair<std::string, std::string> SplitHostPort(std::string_view s) {
  if (s.starts_with('[')) {
    auto close = s.find(']');
    if (close == std::string_view::npos) return {std::string(s), ""};
    std::string host(s.substr(1, close - 1));
    auto rest = s.substr(close + 1);
    return {host, rest.starts_with(':') ? std::string(rest.substr(1)) : ""};
  }
  auto colon = s.rfind(':');
  // More than one colon without brackets is a bare IPv6 address.
  if (colon == std::string_view::npos || s.find(':') != colon) return {std::string(s), ""};
  return {std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
}

std::optional<uint32_t> ParseIPv4(std::string_view s) {
  uint32_t addr = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned part = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), part);
    if (ec != std::errc() || part > 255 || p == s.data()) return std::nullopt;
    addr = (addr << 8) | part;
    s.remove_prefix(static_cast<size_t>(p - s.data()));
    if (i < 3) {
      if (!s.starts_with('.')) return std::nullopt;
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) return std::nullopt;
  return addr;
}

bool InCidr(std::string_view cidr, std::string_view host) {
  auto slash = cidr.find('/');
  auto net = ParseIPv4(cidr.substr(0, slash));
  auto ip = ParseIPv4(host);
  unsigned bits = 0;
  auto bitsText = cidr.substr(slash + 1);
  auto [p, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  if (!net || !ip || ec != std::errc() || p != bitsText.data() + bitsText.size() || bits > 32) return false;
  // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask separately.
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (*net & mask) == (*ip & mask);
}

// Entries are lowered here but host is not: it must arrive in lower case and without brackets, as
// ProxyFor prepares it.
bool Exempt(std::string_view noProxy, const std::string& host, std::string_view port) {
  std::string_view rest = noProxy;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string entry = Lower(Trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (InCidr(entry, host)) return true;
      continue;
    }
    auto [entryHost, entryPort] = SplitHostPort(entry);
    // Ports are compared as text, and an entry without one covers every port.
    if (!entryPort.empty() && entryPort != port) continue;
    // "*.example.com" becomes ".example.com", which matches "a.example.com" but not "example.com"
    // itself.
    if (entryHost.starts_with("*.")) entryHost.erase(0, 1);
    if (entryHost.starts_with('.')) {
      // The added dot keeps "example.com" from exempting "badexample.com".
      if (host.ends_with(entryHost)) return true;
    } else if (host == entryHost || host.ends_with("." + entryHost)) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    unsigned v = 0;
    // Two characters must follow the percent sign: "%40" decodes to "@", while "%4" at the end is
    // refused.
    if (i + 2 >= s.size()) return std::nullopt;
    auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
    // from_chars stops quietly at the first character that is not a hex digit, so the end position
    // is checked to refuse "%4g".
    if (ec != std::errc() || p != s.data() + i + 3) return std::nullopt;
    out += static_cast<char>(v);
    i += 2;
  }
  return out;
}

core::Result<Proxy> ParseProxyUrl(std::string_view text) {
  std::string_view rest = text;
  std::string scheme = "http";
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    scheme = Lower(rest.substr(0, sep));
    rest.remove_prefix(sep + 3);
  }
  if (scheme != "http") return core::Fail(core::Errorf("proxy scheme '{}' is not supported", scheme));
  // Drops any path, query or fragment; when there is none, npos keeps the whole text.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  Proxy proxy;
  // Splitting at the last "@" leaves an unescaped one in the password: "u:p@ss@proxy:3128" gives
  // user information "u:p@ss" and host "proxy".
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    auto userinfo = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    // The split at the colon comes before decoding, so an escaped "%3A" in the name is not taken
    // for the separator.
    auto decoded = PercentDecode(userinfo.substr(0, userinfo.find(':')));
    std::optional<std::string> password = std::string();
    if (auto colon = userinfo.find(':'); colon != std::string_view::npos)
      password = PercentDecode(userinfo.substr(colon + 1));
    if (!decoded || !password) return core::Fail("invalid proxy user information");
    proxy.Authorization = "Basic " + signature::Base64Encode(*decoded + ":" + *password);
  }
  auto [host, port] = SplitHostPort(rest);
  if (host.empty()) return core::Fail(core::Errorf("invalid proxy address '{}'", rest));
  proxy.Host = std::move(host);
  proxy.Port = port.empty() ? "80" : std::move(port);
  return proxy;
}

}  // namespace

ProxyEnv ProxyEnv::FromEnvironment() {
  return ProxyEnv{FirstSet("HTTPS_PROXY", "https_proxy"), FirstSet("HTTP_PROXY", "http_proxy"),
                  FirstSet("NO_PROXY", "no_proxy")};
}

core::Result<std::optional<Proxy>> ProxyFor(const ProxyEnv& env, std::string_view host, std::string_view port) {
  const std::string& url = env.HttpsProxy.empty() ? env.HttpProxy : env.HttpsProxy;
  if (url.empty()) return std::optional<Proxy>();
  std::string h = Lower(host);
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  if (Exempt(env.NoProxy, h, port)) return std::optional<Proxy>();
  auto proxy = ParseProxyUrl(url);
  if (!proxy) return core::Fail(proxy.error());
  return std::optional<Proxy>(std::move(*proxy));
}

}  // namespace websocket
