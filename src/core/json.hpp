#pragma once
// The JSON wire codec every peer relies on. A record declares its fields once:
//
//   struct GetUsers {
//     std::optional<std::vector<std::string>> users;  // nullopt encodes as null
//     std::string idType;
//     ORBIX_JSON_FIELDS(JSON_FIELD(GetUsers, users, "users"), JSON_FIELD(GetUsers, idType, "idType"))
//   };
//
// Encoding writes every field in declaration order and escapes <, > and & inside text as
// \u003c, \u003e, \u0026. Decoding matches a key exactly first, then without regard to letter
// case, ignores unknown keys, leaves absent fields as they are and fails on a value of the
// wrong JSON type.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace core::json {

using Json = nlohmann::ordered_json;

// JSON text kept as received (a raw sub-document). Empty text encodes as null.
struct Raw {
  std::string text;
  bool operator==(const Raw&) const = default;
};

template <typename R, typename M>
struct Field {
  const char* name;
  M R::*member;
};

#define JSON_FIELD(Record, member, name) ::core::json::Field<Record, decltype(Record::member)>{name, &Record::member}
#define ORBIX_JSON_FIELDS(...) \
  static constexpr auto JsonFields() { return std::make_tuple(__VA_ARGS__); }

template <typename T>
concept Record = requires { T::JsonFields(); };

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

bool EqualFoldAscii(std::string_view a, std::string_view b);
// Text of a JSON value's type for error messages ("string", "number", ...).
std::string TypeName(const Json& j);
// Serialises compactly with the wire escapes applied.
std::string Dump(const Json& j);
Result<Json> Parse(std::string_view text);

template <typename T>
Json ToJson(const T& v);

template <typename T>
Status FromJson(const Json& j, T& out, std::string_view where);

template <typename T>
Json ToJson(const T& v) {
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, Raw>) {
    if (v.text.empty()) return Json(nullptr);
    return Json::parse(v.text, nullptr, false);
  } else if constexpr (IsOptional<T>::value) {
    return v ? ToJson(*v) : Json(nullptr);
  } else if constexpr (IsVector<T>::value) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(ToJson(e));
    return a;
  } else if constexpr (IsMap<T>::value) {
    Json o = Json::object();
    for (const auto& [k, e] : v) o[k] = ToJson(e);
    return o;
  } else if constexpr (Record<T>) {
    Json o = Json::object();
    std::apply([&](const auto&... f) { ((o[f.name] = ToJson(v.*(f.member))), ...); }, T::JsonFields());
    return o;
  } else {
    static_assert(std::is_same_v<T, std::string> || std::is_arithmetic_v<T>, "type has no JSON form");
    return Json(v);
  }
}

namespace detail {
inline Error TypeError(const Json& j, std::string_view where, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into {} of type {}", TypeName(j), where.empty() ? "value" : where, want);
}
// The object's value for a field: exact key first, then a case-insensitive match.
const Json* FindField(const Json& obj, std::string_view name);
}  // namespace detail

template <typename T>
Status FromJson(const Json& j, T& out, std::string_view where) {
  if constexpr (std::is_same_v<T, Json>) {
    out = j;
    return {};
  } else if constexpr (std::is_same_v<T, Raw>) {
    out.text = j.dump();
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type v{};
    if (out) v = *out;
    auto st = FromJson(j, v, where);
    if (st) out = std::move(v);
    return st;
  } else {
    if (j.is_null()) {
      if constexpr (IsVector<T>::value || IsMap<T>::value) out.clear();
      return {};  // null leaves a plain value as it is
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return tl::unexpected(detail::TypeError(j, where, "string"));
      out = j.template get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return tl::unexpected(detail::TypeError(j, where, "bool"));
      out = j.template get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      if (j.is_number_unsigned()) {
        auto u = j.template get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
          return tl::unexpected(detail::TypeError(j, where, "integer in range"));
        out = static_cast<T>(u);
      } else if (j.is_number_integer()) {
        auto s = j.template get<int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
          if (s < 0) return tl::unexpected(detail::TypeError(j, where, "unsigned integer"));
          if (static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
            return tl::unexpected(detail::TypeError(j, where, "integer in range"));
        } else {
          if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
              s > static_cast<int64_t>(std::numeric_limits<T>::max()))
            return tl::unexpected(detail::TypeError(j, where, "integer in range"));
        }
        out = static_cast<T>(s);
      } else {
        return tl::unexpected(detail::TypeError(j, where, "integer"));
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!j.is_number()) return tl::unexpected(detail::TypeError(j, where, "number"));
      out = j.template get<T>();
    } else if constexpr (IsVector<T>::value) {
      if (!j.is_array()) return tl::unexpected(detail::TypeError(j, where, "array"));
      T v;
      v.reserve(j.size());
      for (const auto& e : j) {
        typename T::value_type item{};
        if (auto st = FromJson(e, item, where); !st) return st;
        v.push_back(std::move(item));
      }
      out = std::move(v);
    } else if constexpr (IsMap<T>::value) {
      if (!j.is_object()) return tl::unexpected(detail::TypeError(j, where, "object"));
      T m;
      for (auto it = j.begin(); it != j.end(); ++it) {
        typename T::mapped_type item{};
        if (auto st = FromJson(it.value(), item, where); !st) return st;
        m[it.key()] = std::move(item);
      }
      out = std::move(m);
    } else if constexpr (Record<T>) {
      if (!j.is_object()) return tl::unexpected(detail::TypeError(j, where, "object"));
      Status result;
      std::apply(
          [&](const auto&... f) {
            (([&] {
               if (!result) return;
               if (const Json* v = detail::FindField(j, f.name)) result = FromJson(*v, out.*(f.member), f.name);
             }()),
             ...);
          },
          T::JsonFields());
      return result;
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON form");
    }
    return {};
  }
}

// Encodes a value to wire text.
template <typename T>
std::string Encode(const T& v) {
  return Dump(ToJson(v));
}

// Decodes wire text into out (fields absent from the text keep their values).
template <typename T>
Status DecodeInto(std::string_view text, T& out) {
  auto j = Parse(text);
  if (!j) return tl::unexpected(j.error());
  return FromJson(*j, out, "");
}

template <typename T>
Result<T> Decode(std::string_view text) {
  T v{};
  if (auto st = DecodeInto(text, v); !st) return tl::unexpected(st.error());
  return v;
}

}  // namespace core::json
