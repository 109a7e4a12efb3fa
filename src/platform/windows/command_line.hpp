#pragma once
// Command lines for CreateProcessW: each argument quoted the way CommandLineToArgvW and the C
// runtime take it apart again, so a program receives exactly the arguments it was given.
#include <string>
#include <vector>

namespace platform::win {

std::wstring QuoteArg(const std::wstring& arg);

// The UTF-8 arguments, argv[0] first, as one command line.
std::wstring CommandLine(const std::vector<std::string>& argv);

}  // namespace platform::win
