// The activity templates' "[n]" placeholders filled from display arguments that pipe
// clients send. Byte 0 = how many arguments; then template and arguments separated by NUL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "activity/catalogue.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> parts;
  for (;;) {
    auto i = rest.find('\0');
    parts.emplace_back(rest.substr(0, i));
    if (i == std::string_view::npos) break;
    rest.remove_prefix(i + 1);
  }
  const std::string tmpl = parts.front();
  std::vector<std::string> args(parts.begin() + 1, parts.end());
  args.resize(std::min<std::size_t>(args.size(), data[0] % 16));
  auto out = activity::replaceWithArgs(tmpl, args);
  if (out && tmpl.find('[') == std::string::npos && *out != tmpl) std::abort();
  if (out) {
    // Without a placeholder the template comes back unchanged; the output holds only template
    // text and arguments, so it is never longer than both together (times the uses).
    std::size_t argBytes = 0;
    for (const auto& a : args) argBytes += a.size();
    if (out->size() > tmpl.size() * (1 + argBytes)) std::abort();
  }
  return 0;
}
