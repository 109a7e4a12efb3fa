/*
 * Carries the non-template half of the JSON codec. Incoming text goes through Parse, which scans
 * the nesting depth before the parser runs, and decoding then picks record fields with FindField.
 * Outgoing values are serialised and escaped by Dump.
 */
#include "core/json.hpp"

#include <cctype>

namespace core::json {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts keep bytes of 0x80 and above from reaching tolower as negative values, which is
    // undefined.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string TypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_float: return "number (float)";
    default: return "number";
  }
}

std::string Dump(const Json& j) {
  // The replace handler writes U+FFFD for invalid UTF-8, where the default would throw. Angle
  // brackets and ampersands occur only inside strings in JSON text, so the loop can escape them
  // without tracking quotes.
  std::string raw = j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      // U+2028 and U+2029 break JavaScript readers of the text.
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {
// Deeper than any record of ours; the parsed value is later copied, compared and written by
// recursion, so outside text must not choose the depth.
constexpr int kMaxDepth = 256;

bool TooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // 256 open brackets pass; the 257th ends the scan.
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}
}  // namespace

Result<Json> Parse(std::string_view text) {
  if (TooDeep(text)) return Fail(Errorf("invalid JSON (nested deeper than {} levels)", kMaxDepth));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Fail(Errorf("invalid JSON ({})", e.what()));
  }
}

namespace detail {
// Needs an object, as key() throws on array elements. The result points into obj and lives no
// longer than it.
const Json* FindField(const Json& obj, std::string_view name) {
  auto it = obj.find(std::string(name));
  if (it != obj.end()) return &it.value();
  const Json* found = nullptr;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    // No break here: of several keys that differ only in case, the last one wins.
    if (EqualFoldAscii(i.key(), name)) found = &i.value();
  }
  return found;
}
}  // namespace detail

}  // namespace core::json
