// Test helper: takes the lock file argv[1], creates argv[2] when it holds it, and releases
// it once argv[3] exists (or after 30 s, so a failed test never leaves it behind).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/file.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  auto lock = platform::FileLock::Acquire(argv[1], std::chrono::steady_clock::now() + std::chrono::seconds(30));
  if (!lock) return 1;
  std::ofstream(argv[2]) << "locked";
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(argv[3]) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return lock->Release() ? 0 : 1;
}
