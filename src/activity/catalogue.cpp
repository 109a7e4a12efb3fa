/*
 * Turns cached journal records into messages for upload. ToMessage finds the template by the
 * record's event name, fills it from the display arguments, then adds the level word, time and
 * actor; if the lookup or the filling fails, there is no message. DescribeRecord is a separate
 * path that needs no template, so it can also print records that ToMessage turns down.
 */
#include "activity/catalogue.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/format.hpp"

namespace activity {
namespace {

// The size must match the number of rows: a larger one would leave empty pairs at the end, and an
// empty event name would then match. The highest index in a template sets how many arguments a
// record needs, so one using [3] needs four.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kCatalogue{{
    {event::kUserEnabled, "[0] has been taken over by Orbix Identity successfully."},
    {event::kUserDisabled, "[0] has been disabled on [1] successfully."},
    {event::kUserRenamed, "[0] has been renamed to [1] on [2]."},
    {event::kUserPrivilegeChanged, "[0]'s privilege has been changed from [1] to [2] on [3] successfully."},
    {event::kUserSignedOut, "[0] has been forced to sign out on [1]."},
    {event::kAgentApproved, "[0] has been taken over by Orbix Identity successfully."},
    {event::kAgentUpgraded, "Agent on [0] has been upgraded to [1] successfully."},
    {event::kAgentUninstalled,
     "[0] has been changed to Agent Removed status as the agent is detected to be uninstalled on the device."},
    {event::kUserLoginSucceeded, "[0] has signed in to [1] successfully."},
    {event::kUserLoginFailed, "[0] has failed to sign in to [1]."},
    {event::kUserCreated, "[0] has been created on [1] as a [2] successfully."},
    {event::kUserPasswordUpdated, "[0]'s password has been changed on [1]."},
}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::string_view> Template(std::string_view name) {
  // Names must match exactly, case included. The returned view points at a string literal, so it
  // stays valid after the call.
  for (const auto& [event, tmpl] : kCatalogue) {
    if (event == name) return tmpl;
  }
  return std::nullopt;
}

std::string_view LevelWord(int level) {
  switch (level) {
    case kLevelInfo:
      return "info";
    case kLevelWarning:
      return "warning";
    case kLevelError:
      return "error";
    default:
      return "";
  }
}

std::string ToReadablePrivilege(std::string_view privilege) {
  std::string lower(privilege);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "administrator") return "admin";
  if (lower == "sudo") return "admin (password required sudo)";
  return "general user";
}

core::Result<std::string> replaceWithArgs(std::string_view tmpl, std::span<const std::string> args) {
  std::string out;
  out.reserve(tmpl.size());
  std::size_t i = 0;
  while (i < tmpl.size()) {
    // A placeholder is "[", one or more ASCII digits, "]"; anything else is copied.
    std::size_t end = i + 1;
    if (tmpl[i] == '[') {
      while (end < tmpl.size() && isDigit(tmpl[end])) ++end;
    }
    // Only the current character is copied, and scanning resumes right after it, so "[[0]" gives
    // "[" followed by args[0]. "[]", "[x]", "[-1]" and an unclosed "[12" come out unchanged.
    if (tmpl[i] != '[' || end == i + 1 || end >= tmpl.size() || tmpl[end] != ']') {
      out.push_back(tmpl[i]);
      ++i;
      continue;
    }
    const std::string_view digits = tmpl.substr(i + 1, end - i - 1);
    std::int64_t index = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // Leading zeros are accepted, so "[007]" means index 7, while 9223372036854775808 does not fit
    // and fails the whole call.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) {
      return core::Fail(core::Errorf("parsing {}: value out of range", core::Quoted{digits}));
    }
    if (index < 0 || static_cast<std::uint64_t>(index) >= args.size()) return core::Fail("index out of range");
    // Scanning continues in the template, not in the inserted text, so an argument that itself
    // reads "[1]" stays literal.
    out += args[static_cast<std::size_t>(index)];
    i = end + 1;
  }
  return out;
}

std::optional<protocol::ActivityMessage> ToMessage(const db::ActivityCtx& record) {
  const auto tmpl = Template(record.Event);
  if (!tmpl) return std::nullopt;
  // Null arguments count as an empty list. Every catalogued template uses [0], so such a record
  // yields no message.
  static const std::vector<std::string> kNoArgs;
  auto text = replaceWithArgs(*tmpl, record.DisplayArgs ? *record.DisplayArgs : kNoArgs);
  if (!text) return std::nullopt;
  protocol::ActivityMessage msg;
  // An unknown level doesn't drop the record; its message carries an empty level.
  msg.Level = std::string(LevelWord(record.Level));
  // The cast cuts off any fraction of a millisecond: 1500.9 ms becomes 1500.
  msg.Timestamp =
      std::chrono::duration_cast<std::chrono::milliseconds>(record.LogTime.time_since_epoch()).count();
  msg.Actor = record.Actor;
  msg.Event = std::move(*text);
  return msg;
}

std::string DescribeRecord(const db::ActivityCtx& record) {
  std::string args;
  // Null and empty lists stay distinguishable in the log: the first prints as null, the second as
  // [].
  if (!record.DisplayArgs) {
    args = "null";
  } else {
    args = "[";
    for (std::size_t i = 0; i < record.DisplayArgs->size(); ++i) {
      if (i > 0) args += ", ";
      args += core::QuoteText((*record.DisplayArgs)[i]);
    }
    args += "]";
  }
  return fmt::format("ActivityCtx{{ID:{}, Level:{}, LogTime:{}, Actor:{}, Event:{}, DisplayArgs:{}}}", record.ID,
                     record.Level, core::QuoteText(db::FormatLogTime(record.LogTime)),
                     core::QuoteText(record.Actor), core::QuoteText(record.Event), args);
}

}  // namespace activity
