#pragma once
// Reading from the terminal the program was started at.
#include <optional>
#include <string>

namespace platform {

// Whether standard input is a terminal (a console on Windows), not a pipe or a file.
bool StdinIsTerminal();

// One line from standard input with the terminal's echo off, restored afterwards also when the
// read fails; nullopt when the input ended first. The line end is not part of the line.
std::optional<std::string> ReadLineWithoutEcho();

}  // namespace platform
