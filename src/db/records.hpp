#pragma once
// The rows of the random-key and activity databases.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace db {

// A user of the random-key database: password-hash metadata and last login.
struct RandomDbUserCtx {
  std::string UserID;
  std::string Username;
  std::string FullName;
  bool PwDirty = false;  // stored as 0 or 1
  std::string HashType;
  std::string HashMeta;
  std::int64_t LastLogin = 0;

  bool operator==(const RandomDbUserCtx&) const = default;
};

// Type code of a stored key in the random table.
using EncType = int;
// The random key, encrypted under the device master key: the only type the agent reads.
inline constexpr EncType kEncTypeMasterKey = 1;

// One cached activity record waiting for upload.
struct ActivityCtx {
  std::uint64_t ID = 0;  // assigned by the cache
  int Level = 0;
  std::chrono::system_clock::time_point LogTime;
  std::string Actor;
  std::string Event;
  // nullopt is a list never given (stored as null), an empty vector one given empty ("[]").
  std::optional<std::vector<std::string>> DisplayArgs;

  // The arguments as a JSON array text ("null" when never given; "[]" if encoding fails).
  std::string MarshalDisplayArgs() const;
  // Replaces DisplayArgs with the parsed JSON array; text that does not parse as an array of
  // texts leaves them unchanged.
  void UnmarshalDisplayArgs(std::string_view text);

  bool operator==(const ActivityCtx&) const = default;
};

// The stored text of a log time: "2024-05-01 13:04:05.1234+00:00": the date, blank, time
// of day with up to nine fraction digits (trailing zeros dropped, none when zero) and the
// zone offset. Written in UTC ("+00:00").
std::string FormatLogTime(std::chrono::system_clock::time_point t);
// Reads the stored forms back: date, then optionally " " or "T" and the time of day (with
// seconds and fraction optional), then optionally "Z" or a "+hh:mm"/"-hh:mm" offset.
std::optional<std::chrono::system_clock::time_point> ParseLogTime(std::string_view text);

}  // namespace db

template <>
struct fmt::formatter<db::RandomDbUserCtx> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  // The hash metadata is left out: it is part of the user's password material.
  auto format(const db::RandomDbUserCtx& u, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{{} {} {} {} {} {}}}", u.UserID, u.Username, u.FullName, u.PwDirty, u.HashType,
                          u.LastLogin);
  }
};

template <>
struct fmt::formatter<db::ActivityCtx> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const db::ActivityCtx& a, fmt::format_context& ctx) const {
    static const std::vector<std::string> kNone;
    return fmt::format_to(ctx.out(), "{{{} {} {} {} {} [{}]}}", a.ID, a.Level, db::FormatLogTime(a.LogTime), a.Actor,
                          a.Event, fmt::join(a.DisplayArgs ? *a.DisplayArgs : kNone, " "));
  }
};
