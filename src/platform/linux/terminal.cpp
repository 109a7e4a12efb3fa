#include "platform/terminal.hpp"

#include <termios.h>
#include <unistd.h>

#include <iostream>

namespace platform {

bool StdinIsTerminal() { return ::isatty(0) == 1; }

std::optional<std::string> ReadLineWithoutEcho() {
  termios saved{};
  const bool terminal = ::tcgetattr(0, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    (void)::tcsetattr(0, TCSAFLUSH, &quiet);
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (terminal) (void)::tcsetattr(0, TCSAFLUSH, &saved);
  if (!got) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace platform
