/*
 * Builds the text that a signature covers. Without a list header, GetSignString joins a fixed set
 * of request parts; with one, it splits the list and fetches the values in the order given,
 * parenthesised names through the resolver and others from the headers. Both the order and the
 * single spaces between values are part of the signed text, so changing either changes the
 * signature.
 */
#include "signature/sign_string.hpp"

#include <vector>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "signature/headers.hpp"

namespace signature {
namespace {

// Splits a sign-field list at runs of separator characters; malformed UTF-8 counts as a separator.
std::vector<std::string_view> SplitFieldList(std::string_view list) {
  std::vector<std::string_view> names;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < list.size();) {
    const std::size_t at = i;
    // NextCodePoint moves i past the character, so at keeps where it began and the loop needs no
    // step of its own.
    const char32_t c = core::NextCodePoint(list, i);
    const bool separator = c == core::kInvalidUtf8 || isInvalidSignHeaderRune(c);
    if (separator && start != std::string_view::npos) {
      names.push_back(list.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!separator && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) names.push_back(list.substr(start));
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
    // "GET /x?a=1" without a body gives "GET /x a=1 ", trailing space included. The path is the
    // unescaped one, unlike "(path)", which is escaped and carries the query.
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
      // An absent header adds an empty value and still gets its space, while a parenthesised name
      // the resolver rejects fails the whole string.
      out += req.GetHeader(name);
    }
    out += ' ';
  }
  out.pop_back();
  return out;
}

}  // namespace signature
