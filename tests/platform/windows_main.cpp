// "test_platform --child ROLE ARGS..." plays another process of a test; anything else runs
// the tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows_child.hpp"

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--child") {
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (args[0].starts_with("pipe-")) return platform_test::RunPipeChildRole(args);
    if (args[0] == "root-store") return platform_test::RunTrustChildRole(args);
    return platform_test::RunChildRole(args);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
