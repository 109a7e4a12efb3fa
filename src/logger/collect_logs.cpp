/*
 * Reads each listed log file whole, cuts it at line feeds, keeps the last pieces and cleans them
 * for upload. The pieces are views into the file's text, so they are copied into owned strings
 * before that text goes away.
 */
#include "logger/collect_logs.hpp"

#include <fstream>
#include <optional>
#include <sstream>

namespace logger {
namespace {

std::optional<std::string> ReadWhole(const std::filesystem::path& path) {
  std::error_code ec;
  // On some platforms a directory opens as a stream without error, so it is ruled out first.
  if (std::filesystem::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

}  // namespace

std::map<std::string, std::vector<std::string>> CollectLogs(const std::filesystem::path& folder) {
  std::map<std::string, std::vector<std::string>> result;
  for (std::string_view name : kCollectedLogFiles) {
    auto content = ReadWhole(folder / name);
    if (!content) continue;

    std::vector<std::string_view> pieces;
    std::string_view rest = *content;
    for (;;) {
      size_t lf = rest.find('\n');
      pieces.push_back(rest.substr(0, lf));
      if (lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
    }
    // 120 pieces start at 70, 50 or fewer at 0; the test also keeps the unsigned subtraction from
    // wrapping.
    size_t from = pieces.size() > kCollectedTailLines ? pieces.size() - kCollectedTailLines : 0;

    std::vector<std::string> lines;
    lines.reserve(pieces.size() - from);
    for (size_t i = from; i < pieces.size(); ++i) {
      // A marker anywhere in the piece drops the whole piece, including text before the marker.
      if (pieces[i].find(kDeviceLogMarker) != std::string_view::npos) {
        lines.emplace_back(kDeviceLogPlaceholder);
      } else {
        lines.emplace_back(TrimSpace(pieces[i]));
      }
    }
    result.emplace(std::string(name), std::move(lines));
  }
  return result;
}

}  // namespace logger
