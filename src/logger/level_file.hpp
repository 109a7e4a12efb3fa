#pragma once
// The level file: one "component=level" per line, e.g. "lib_db=5".
#include <map>
#include <string>
#include <string_view>

namespace logger {

// Lines are split at line feeds only and nothing is trimmed, so a line ending in a carriage
// return is invalid; invalid lines are ignored; the last valid line for a name wins.
std::map<std::string, int> ParseLevelFile(std::string_view content);

}  // namespace logger
