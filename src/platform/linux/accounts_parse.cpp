// Text rules of the account layer, kept apart from the readers so they can be fed fixtures.
#include <charconv>

#include "platform/linux/accounts_linux.hpp"

namespace platform {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The whitespace-separated words of a line.
std::vector<std::string_view> words(std::string_view line) {
  // The words are views into the line, so they stay valid only as long as the caller's text does.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Calls f for each line without its newline. A last line that lacks a newline still counts, but a
// closing newline adds no empty line, and empty text makes no call.
template <typename F>
void forEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

bool IsSafeAccountName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.front() == '-') return false;
  // The bytes are read as unsigned so that UTF-8 names pass; as signed values, bytes from 0x80 up
  // would be negative and fall under the 0x20 test.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
    if (c == ':' || c == ',' || c == '/' || c == '\\') return false;
  }
  return true;
}

LoginIdRange ParseLoginDefs(std::string_view text) {
  LoginIdRange range;
  forEachLine(text, [&](std::string_view line) {
    line = trim(line);
    if (line.empty() || line.front() == '#') return;
    auto w = words(line);
    if (w.size() < 2) return;
    long long value = 0;
    auto [end, ec] = std::from_chars(w[1].data(), w[1].data() + w[1].size(), value);
    // The whole word must be a number: "1000x", a negative value or one too large for long long is
    // skipped and the earlier value stays. When a key is repeated, its last readable line wins.
    if (ec != std::errc() || end != w[1].data() + w[1].size() || value < 0) return;
    if (w[0] == "UID_MIN") range.min = value;
    if (w[0] == "UID_MAX") range.max = value;
  });
  return range;
}

std::vector<AccountSession> ParseSessionList(std::string_view text) {
  std::vector<AccountSession> sessions;
  forEachLine(text, [&](std::string_view line) {
    auto w = words(line);
    // SESSION UID USER [SEAT] [TTY] ...; anything without a numeric UID is not a session row.
    if (w.size() < 3) return;
    long long uid = 0;
    auto [end, ec] = std::from_chars(w[1].data(), w[1].data() + w[1].size(), uid);
    // The number is parsed only as a test and then dropped. "3 1000 anna seat0" gives a session
    // from "3" and "anna", while a heading line fails here.
    if (ec != std::errc() || end != w[1].data() + w[1].size()) return;
    sessions.push_back(AccountSession{std::string(w[0]), std::string(w[2])});
  });
  return sessions;
}

}  // namespace platform
