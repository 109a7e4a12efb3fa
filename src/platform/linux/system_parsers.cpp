/*
 * Turns the text of kernel information files and os-release into values, working only on the text
 * it is given. The small helpers cut views out of the caller's text, and the public functions copy
 * what they return, so results outlive the input. Absent or malformed single values come back as
 * an empty optional, while a bad processor list is an error. CountCores builds on ParseCpuList and
 * fails if any one list is bad.
 */
#include "platform/linux/system_sources.hpp"

#include <charconv>
#include <sstream>

namespace platform {
namespace {

std::string_view Trim(std::string_view s) {
  static constexpr std::string_view kSpace = " \t\r\n";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Blank lines are kept, but a final newline adds no extra entry: "a\n\nb\n" gives "a", "" and "b".
// The views live only as long as the text.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

template <typename T>
std::optional<T> ParseUnsigned(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be the number: "4x", "-1", an empty text and a value too large for T all
  // give nothing.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// One shell-style value: quoted parts joined, backslash escapes inside double quotes.
std::string UnquoteShell(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '\'') {
      size_t end = v.find('\'', i + 1);
      if (end == std::string_view::npos) end = v.size();
      // Inside single quotes a backslash is an ordinary character. A quote that is never closed
      // runs to the end of the value.
      out.append(v.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      for (++i; i < v.size() && v[i] != '"'; ++i) {
        // Only a dollar sign, double quote, backslash or backquote can be escaped here; before
        // other characters the backslash is kept as text.
        if (v[i] == '\\' && i + 1 < v.size() && std::string_view("$\"\\`").find(v[i + 1]) != std::string_view::npos) ++i;
        out.push_back(v[i]);
      }
    } else if (c == '\\' && i + 1 < v.size()) {
      out.push_back(v[++i]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// "key : value" lines of /proc/cpuinfo and /proc/meminfo.
std::optional<std::string_view> ColonField(std::string_view text, std::string_view key) {
  for (auto line : Lines(text)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The first match wins, which suits cpuinfo, where each processor repeats the same keys.
    if (Trim(line.substr(0, colon)) == key) return Trim(line.substr(colon + 1));
  }
  return std::nullopt;
}

// mountinfo writes space, tab, newline and backslash as three-digit octal escapes.
std::string UnescapeOctal(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      auto code = s.substr(i + 1, 3);
      if (code.find_first_not_of("01234567") == std::string_view::npos) {
        // For example \040 gives 0*64 + 4*8 + 0 = 32, a space.
        out.push_back(static_cast<char>((code[0] - '0') * 64 + (code[1] - '0') * 8 + (code[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> ParseOsRelease(std::string_view text) {
  std::map<std::string, std::string> out;
  for (auto raw : Lines(text)) {
    auto line = Trim(raw);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // When a key is repeated, the last line wins.
    out[std::string(line.substr(0, eq))] = UnquoteShell(line.substr(eq + 1));
  }
  return out;
}

OsDescription OsFromRelease(const std::map<std::string, std::string>& release) {
  auto get = [&](const char* key) -> std::string {
    auto it = release.find(key);
    return it == release.end() ? std::string() : it->second;
  };
  OsDescription info{get("PRETTY_NAME"), get("VERSION_ID")};
  // Falls back from PRETTY_NAME to NAME and then to "Linux", so the name is never empty; the
  // version can be.
  if (info.name.empty()) info.name = get("NAME");
  if (info.name.empty()) info.name = "Linux";
  if (info.version.empty()) info.version = get("VERSION");
  return info;
}

std::optional<std::string> CpuModelName(std::string_view cpuinfo) {
  auto v = ColonField(cpuinfo, "model name");
  if (!v) return std::nullopt;
  return std::string(*v);
}

std::optional<uint64_t> MemTotalBytes(std::string_view meminfo) {
  auto v = ColonField(meminfo, "MemTotal");
  if (!v) return std::nullopt;
  std::string_view s = *v;
  uint64_t unit = 1;
  // "16384 kB" becomes 16384 * 1024 = 16777216 bytes; a number without the suffix is taken as
  // bytes.
  if (s.ends_with("kB")) {
    unit = 1024;
    s = Trim(s.substr(0, s.size() - 2));
  }
  auto n = ParseUnsigned<uint64_t>(s);
  if (!n) return std::nullopt;
  return *n * unit;
}

std::optional<uint64_t> BootTimeOf(std::string_view stat) {
  for (auto line : Lines(stat)) {
    if (line.starts_with("btime ")) return ParseUnsigned<uint64_t>(Trim(line.substr(6)));
  }
  return std::nullopt;
}

// "0-3,8" gives 0, 1, 2, 3 and 8. Blank text gives an empty set, while an empty part as in "0,,2"
// or a reversed range as in "3-1" is an error.
core::Result<std::set<unsigned>> ParseCpuList(std::string_view list) {
  std::set<unsigned> out;
  std::string_view rest = Trim(list);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view part = Trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t dash = part.find('-');
    auto first = ParseUnsigned<unsigned>(part.substr(0, dash));
    auto last = dash == std::string_view::npos ? first : ParseUnsigned<unsigned>(part.substr(dash + 1));
    if (!first || !last || *last < *first) return core::Fail(core::Errorf("invalid cpu list '{}'", list));
    for (unsigned c = *first; c <= *last; ++c) out.insert(c);
  }
  return out;
}

core::Result<CoreCount> CountCores(const std::vector<std::string>& siblingLists) {
  // Threads of one core report the same set, so the outer set keeps it once: "0,4", "1,5", "0,4",
  // "1,5" make 2 cores and 4 logical processors.
  std::set<std::set<unsigned>> cores;
  std::set<unsigned> logical;
  for (const auto& text : siblingLists) {
    auto cpus = ParseCpuList(text);
    if (!cpus) return core::Fail(cpus.error());
    // An empty set would otherwise be counted as a core.
    if (cpus->empty()) continue;
    logical.insert(cpus->begin(), cpus->end());
    cores.insert(std::move(*cpus));
  }
  if (cores.empty()) return core::Fail("no cpu info");
  return CoreCount{static_cast<uint32_t>(cores.size()), static_cast<uint32_t>(logical.size())};
}

std::optional<MountEntry> FindMount(std::string_view mountinfo, std::string_view mountPoint) {
  std::optional<MountEntry> found;
  for (auto line : Lines(mountinfo)) {
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    std::istringstream in{std::string(line)};
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(std::move(w));
    if (f.size() < 5) continue;
    // Six fixed fields come first, so the search for the dash starts at index 6. The number of
    // optional fields varies, which is why the type and source are located from the dash.
    size_t sep = 6;
    while (sep < f.size() && f[sep] != "-") ++sep;
    if (sep + 2 >= f.size()) continue;
    std::string mp = UnescapeOctal(f[4]);
    if (mp != mountPoint) continue;
    // The loop goes on after a match, so the last line wins: a later mount on the same point
    // covers the earlier one.
    found = MountEntry{f[2], std::move(mp), UnescapeOctal(f[sep + 1]), UnescapeOctal(f[sep + 2])};
  }
  return found;
}

}  // namespace platform
