/*
 * Turns a method, URL and body into a Request whose parts can be signed. NewRequest checks the
 * method and hands the URL to ParseUrl, which takes off the fragment, scheme, query and authority
 * in that order and unescapes what is left as the path. The path's original spelling is kept
 * beside the decoded one when default escaping would not reproduce it, so EscapedPath and
 * RequestURI can give back the form that was written.
 */
#include "signature/request.hpp"

#include <algorithm>

#include "core/format.hpp"

namespace signature {
namespace {

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsTokenChar(unsigned char c) {
  return IsAlnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ToLowerAscii(x) == ToLowerAscii(y); });
}

// Characters a path keeps as they are; everything else is percent-escaped.
bool PathKeeps(unsigned char c) {
  return IsAlnum(c) || std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (PathKeeps(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// A spelling is valid when it escapes nothing it should not: sub-delimiters and brackets may
// stand unescaped even though the default escaping would encode some of them.
bool ValidEncodedPath(std::string_view raw) {
  // "%" passes here without a look at the digits after it; EscapedPath catches a bad escape by
  // unescaping the text as well.
  return std::all_of(raw.begin(), raw.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return PathKeeps(c) || std::string_view("!'()*[]%").find(ch) != std::string_view::npos;
  });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

core::Result<std::string> UnescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text, so "%4" at the end fails; "%2F" gives 2 * 16 + 15 =
    // 47, which is "/".
    int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return core::Fail(core::Errorf("invalid URL escape {}", core::Quoted{s.substr(i, 3)}));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// "scheme:" prefix, or nothing when the text does not start with one.
core::Result<std::string_view> SplitScheme(std::string_view& rest) {
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with a digit or sign, so such text is left whole and ParseUrl goes
      // on without a scheme.
      if (i == 0) return std::string_view{};
      continue;
    }
    if (c == ':') {
      if (i == 0) return core::Fail("missing protocol scheme");
      std::string_view scheme = rest.substr(0, i);
      rest.remove_prefix(i + 1);
      return scheme;
    }
    return std::string_view{};
  }
  return std::string_view{};
}

core::Status CheckPort(std::string_view host) {
  size_t colon = host.rfind(':');
  size_t bracket = host.rfind(']');
  // A colon before the last "]" belongs to an IPv6 literal: "[::1]" has no port, while "[::1]:443"
  // has 443. An empty port passes the digit test below.
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) return core::Ok();
  std::string_view port = host.substr(colon + 1);
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return core::Fail(core::Errorf("invalid port {} after host", core::Quoted{host.substr(colon)}));
  return core::Ok();
}

}  // namespace

std::string Url::EscapedPath() const {
  if (!RawPath.empty() && ValidEncodedPath(RawPath)) {
    // Path may have been changed since parsing, so RawPath counts only while it still decodes to
    // Path.
    if (auto p = UnescapePath(RawPath); p && *p == Path) return RawPath;
  }
  // Default escaping would turn this into "%2A".
  if (Path == "*") return "*";
  return EscapePath(Path);
}

std::string Url::RequestURI() const {
  std::string result = EscapedPath();
  if (result.empty()) result = "/";
  if (ForceQuery || !RawQuery.empty()) result += "?" + RawQuery;
  return result;
}

core::Result<Url> ParseUrl(std::string_view text) {
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return core::Fail("invalid control character in URL");
  std::string_view rest = text.substr(0, text.find('#'));
  Url url;
  auto scheme = SplitScheme(rest);
  if (!scheme) return tl::unexpected(scheme.error());
  url.Scheme.reserve(scheme->size());
  for (char c : *scheme) url.Scheme += ToLowerAscii(c);

  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.Scheme.empty()) return core::Fail("opaque URLs are not supported");
    // With no slash, find gives npos, the largest value, so "1a:b" is rejected; "b/1:2" passes
    // because its colon comes after the slash.
    if (size_t colon = rest.find(':'); colon != std::string_view::npos && colon < rest.find('/'))
      return core::Fail("first path segment in URL cannot contain colon");
  }
  if ((!url.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (auto st = CheckPort(authority); !st) return tl::unexpected(st.error());
    url.Host = std::string(authority);
  }

  auto path = UnescapePath(rest);
  if (!path) return tl::unexpected(path.error());
  url.Path = std::move(*path);
  // "/a%2Fb" decodes to "/a/b", which escapes to "/a/b", so the written form must be kept;
  // "/a%20b" survives the round trip and leaves RawPath empty.
  if (EscapePath(url.Path) != rest) url.RawPath = std::string(rest);
  return url;
}

// The returned view points into Headers, so it must not be used after a header is added or the
// request is gone. A header present with an empty value looks the same as an absent one.
std::string_view Request::GetHeader(std::string_view name) const {
  bool token = IsToken(name);
  for (const auto& [key, value] : Headers) {
    if (token ? EqualFoldAscii(key, name) : key == name) return value;
  }
  return {};
}

core::Result<Request> NewRequest(std::string method, std::string_view url, std::optional<std::string> body) {
  if (method.empty()) method = "GET";
  if (!IsToken(method)) return core::Fail(core::Errorf("invalid method {}", core::Quoted{method}));
  auto parsed = ParseUrl(url);
  if (!parsed) return tl::unexpected(parsed.error());
  Request req;
  req.Method = std::move(method);
  // Host must be read before the Url is moved from below. Only this copy loses the colon of an
  // empty port; URL.Host keeps it.
  req.Host = parsed->Host;
  if (req.Host.ends_with(':')) req.Host.pop_back();
  req.URL = std::move(*parsed);
  req.Body = std::move(body);
  return req;
}

}  // namespace signature
