#include "protocol/message.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace protocol {
namespace {

using core::json::Json;

// Finds where each top-level member's value stands in an object's text, so a handler gets the
// payload exactly as the cloud wrote it. Works on text the JSON parser already accepted; any
// surprise yields nothing and the caller falls back to re-serialising.
class MemberScanner {
 public:
  struct Member {
    std::string key;
    std::string_view value;
  };

  explicit MemberScanner(std::string_view text) : s_(text) {}

  std::optional<std::vector<Member>> Scan() {
    if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    SkipWs();
    if (!Eat('{')) return std::nullopt;
    std::vector<Member> members;
    SkipWs();
    if (Eat('}')) return members;
    for (;;) {
      SkipWs();
      size_t keyStart = pos_;
      if (!SkipString()) return std::nullopt;
      auto key = DecodeKey(s_.substr(keyStart, pos_ - keyStart));
      if (!key) return std::nullopt;
      SkipWs();
      if (!Eat(':')) return std::nullopt;
      SkipWs();
      size_t valueStart = pos_;
      if (!SkipValue()) return std::nullopt;
      members.push_back({std::move(*key), s_.substr(valueStart, pos_ - valueStart)});
      SkipWs();
      if (Eat('}')) return members;
      if (!Eat(',')) return std::nullopt;
    }
  }

 private:
  void SkipWs() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool Eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool SkipString() {
    if (!Eat('"')) return false;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '\\') {
        ++pos_;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }
  bool SkipValue() {
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '"') return SkipString();
    if (c == '{' || c == '[') {
      int depth = 0;
      while (pos_ < s_.size()) {
        c = s_[pos_];
        if (c == '"') {
          if (!SkipString()) return false;
          continue;
        }
        ++pos_;
        if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          if (--depth == 0) return true;
        }
      }
      return false;
    }
    size_t start = pos_;
    while (pos_ < s_.size() && std::string_view(",}] \t\n\r").find(s_[pos_]) == std::string_view::npos) ++pos_;
    return pos_ > start;
  }
  static std::optional<std::string> DecodeKey(std::string_view quoted) {
    if (quoted.find('\\') == std::string_view::npos) return std::string(quoted.substr(1, quoted.size() - 2));
    auto j = core::json::Parse(quoted);
    if (!j || !j->is_string()) return std::nullopt;
    return j->get<std::string>();
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// The text of the member the decoder took for "data": the last occurrence of the exact key, or
// else of the case-insensitive key the decoder settled on.
std::optional<std::string_view> DataSpan(std::string_view frame) {
  auto members = MemberScanner(frame).Scan();
  if (!members) return std::nullopt;
  const MemberScanner::Member* exact = nullptr;
  for (const auto& m : *members) {
    if (m.key == "data") exact = &m;
  }
  if (exact) return exact->value;
  // Duplicate keys collapse onto their first position with the last value; the decoder then takes
  // the last folded match in that order.
  std::vector<std::string> order;
  for (const auto& m : *members) {
    if (core::json::EqualFoldAscii(m.key, "data") && std::find(order.begin(), order.end(), m.key) == order.end())
      order.push_back(m.key);
  }
  if (order.empty()) return std::nullopt;
  std::optional<std::string_view> span;
  for (const auto& m : *members) {
    if (m.key == order.back()) span = m.value;
  }
  return span;
}

}  // namespace

std::string EncodeMessage(std::string_view channel, core::json::Json payload) {
  // The record gives the keys and their order; the payload goes in without a second parse.
  core::json::Json envelope = core::json::ToJson(Message{std::string(channel), {}});
  envelope["data"] = std::move(payload);
  return core::json::Dump(envelope);
}

core::Result<Message> DecodeMessage(std::string_view frame) {
  auto j = core::json::Parse(frame);
  if (!j) return tl::unexpected(j.error());
  Message msg;
  if (auto st = core::json::FromJson(*j, msg, ""); !st) return tl::unexpected(st.error());
  if (!j->is_object()) return msg;
  const Json* data = core::json::detail::FindField(*j, "data");
  if (data == nullptr) return msg;
  // Only trust the span when it holds the very value the decoder read.
  if (auto span = DataSpan(frame)) {
    if (auto spanJson = core::json::Parse(*span); spanJson && *spanJson == *data) msg.Data.text = std::string(*span);
  }
  return msg;
}

}  // namespace protocol
