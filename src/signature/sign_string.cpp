#include "signature/sign_string.hpp"

#include <vector>

#include <unicode/utf8.h>

#include <fmt/format.h>

#include "signature/headers.hpp"

namespace signature {
namespace {

// Splits a sign-field list at runs of separator characters; malformed UTF-8 counts as a separator.
std::vector<std::string_view> SplitFieldList(std::string_view list) {
  std::vector<std::string_view> names;
  const auto* s = reinterpret_cast<const uint8_t*>(list.data());
  const auto length = static_cast<int32_t>(list.size());
  int32_t start = -1;
  for (int32_t i = 0; i < length;) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    bool separator = c < 0 || isInvalidSignHeaderRune(static_cast<char32_t>(c));
    if (separator && start >= 0) {
      names.push_back(list.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)));
      start = -1;
    } else if (!separator && start < 0) {
      start = at;
    }
  }
  if (start >= 0) names.push_back(list.substr(static_cast<size_t>(start)));
  return names;
}

}  // namespace

core::Result<std::string> getBody(const Request& req) { return req.Body.value_or(std::string()); }

core::Result<std::string> GetSignFieldValueDefault(std::string_view field, const Request& req) {
  if (field == "(body)") return getBody(req);
  if (field == "(host)") return req.Host;
  if (field == "(path)") return req.URL.RequestURI();
  if (field == "(method)") return req.Method;
  return core::Fail(core::Errorf("Bad field {}", field));
}

core::Result<std::string> GetSignString(const Request& req, const FieldResolver& resolve) {
  std::string_view list = req.GetHeader(kSignHeadersHeader);
  if (list.empty()) {
    auto body = getBody(req);
    if (!body) return tl::unexpected(body.error());
    return fmt::format("{} {} {} {}", req.Method, req.URL.Path, req.URL.RawQuery, *body);
  }
  const FieldResolver& resolver = resolve ? resolve : FieldResolver(GetSignFieldValueDefault);
  auto names = SplitFieldList(list);
  if (names.empty()) return core::Fail(core::Errorf("No available field in {}: {}", kSignHeadersHeader, list));
  std::string out;
  for (std::string_view name : names) {
    if (name.starts_with('(')) {
      auto value = resolver(name, req);
      if (!value) return tl::unexpected(value.error());
      out += *value;
    } else {
      out += req.GetHeader(name);
    }
    out += ' ';
  }
  out.pop_back();
  return out;
}

}  // namespace signature
