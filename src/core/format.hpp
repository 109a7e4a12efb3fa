#pragma once
// fmt helpers for the printed forms of log and error texts: durations as "0s", "1.5s",
// "1m30s"; quoted text as "\"a\\nb\""; records as their field values in braces.
#include <chrono>
#include <string>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

namespace core {

// Wraps a duration so it prints as "10s", "1m30s", "500ms", "0s".
struct Dur {
  std::chrono::nanoseconds value;
  template <typename R, typename P>
  Dur(std::chrono::duration<R, P> d) : value(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
};
std::string FormatDuration(std::chrono::nanoseconds d);

// Wraps text so it prints double-quoted with backslash escapes.
struct Quoted {
  std::string_view text;
};
std::string QuoteText(std::string_view text);

// Braced(a, b, c) prints "{a b c}", the plain form of a record's field values.
template <typename... Ts>
struct BracedT {
  std::tuple<const Ts&...> values;
};
template <typename... Ts>
BracedT<Ts...> Braced(const Ts&... values) {
  return BracedT<Ts...>{std::tuple<const Ts&...>(values...)};
}

}  // namespace core

template <>
struct fmt::formatter<core::Dur> : fmt::formatter<std::string_view> {
  auto format(const core::Dur& d, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(core::FormatDuration(d.value), ctx);
  }
};

template <>
struct fmt::formatter<core::Quoted> : fmt::formatter<std::string_view> {
  auto format(const core::Quoted& q, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(core::QuoteText(q.text), ctx);
  }
};

template <typename... Ts>
struct fmt::formatter<core::BracedT<Ts...>> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const core::BracedT<Ts...>& b, fmt::format_context& ctx) const {
    auto out = ctx.out();
    *out++ = '{';
    bool first = true;
    std::apply(
        [&](const auto&... v) {
          ((out = fmt::format_to(out, "{}{}", first ? "" : " ", v), first = false), ...);
        },
        b.values);
    *out++ = '}';
    return out;
  }
};
