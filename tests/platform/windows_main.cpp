// "test_platform --child ROLE ARGS..." plays another process of a test; anything else runs
// the tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows_child.hpp"

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--child") {
    return platform_test::RunChildRole(std::vector<std::string>(argv + 2, argv + argc));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
