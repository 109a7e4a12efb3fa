/*
 * Serves configuration values from a map that sits in front of the files, both handled under one
 * mutex. GetConfig caches nothing on failure, so a file that could not be read is tried again on
 * the next call. SetConfig writes the file first and updates the map only if that worked. A cached
 * value hides later outside changes to its file until the cache is reset.
 */
#include "utils/config.hpp"

#include <charconv>
#include <map>
#include <mutex>

#include "utils/data_folder.hpp"
#include "utils/files.hpp"

namespace utils {
namespace {

std::mutex g_mu;
std::map<std::string, std::string, std::less<>> g_cache;

}  // namespace

core::Result<std::string> GetConfig(std::string_view key) {
  std::lock_guard lock(g_mu);
  if (auto it = g_cache.find(key); it != g_cache.end()) return it->second;
  auto path = GetDataFolder(key);
  if (!path) return core::Fail(path.error());
  auto bytes = ReadFileToBytes(*path);
  if (!bytes) return bytes;
  g_cache.emplace(std::string(key), *bytes);
  return bytes;
}

long long GetIntConfig(std::string_view key, long long def) {
  auto text = GetConfig(key);
  if (!text || text->empty()) return def;
  const char* begin = text->data();
  const char* end = begin + text->size();
  // A leading '+' is part of a signed decimal (from_chars takes only '-'), but only one sign.
  if (*begin == '+') {
    ++begin;
    if (begin != end && *begin == '-') return def;
  }
  long long v = 0;
  auto [ptr, ec] = std::from_chars(begin, end, v);
  // "+5" gives 5, while "+-5", a lone "+", "5" followed by a newline and a number too large for
  // long long all give def.
  if (ec != std::errc() || ptr != end || begin == end) return def;
  return v;
}

core::Status SetConfig(std::string_view key, std::string_view value) {
  std::lock_guard lock(g_mu);
  auto path = GetDataFolder(key);
  if (!path) return core::Fail(path.error());
  if (auto st = ReplaceFile(*path, value, 0600); !st) return st;
  g_cache.insert_or_assign(std::string(key), std::string(value));
  return {};
}

void ResetConfigCache() {
  std::lock_guard lock(g_mu);
  g_cache.clear();
}

}  // namespace utils
