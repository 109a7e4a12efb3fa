// A libFuzzer-compatible driver for builds without libFuzzer (the sanitizer test build): it runs
// every corpus input, then a fixed number of mutants of them from a fixed seed, so a smoke run
// is repeatable and costs no extra compiler. Usage: fuzz_replay_<name> <rounds> <corpus-dir>...
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Input = std::vector<std::uint8_t>;

class Random {
 public:
  std::uint64_t Next() {
    // xorshift64*: enough spread for choosing edits.
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1DULL;
  }
  std::size_t Below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(Next() % n); }

 private:
  std::uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

// The bytes that most often change a parser's path.
constexpr std::uint8_t kInteresting[] = {0, 1, 0x7f, 0x80, 0xff, '"', '\\', '{', '}', '[', ']', ':', ',', '\n', '\r'};

Input Mutate(const std::vector<Input>& corpus, Random& rnd) {
  Input out = corpus[rnd.Below(corpus.size())];
  const std::size_t edits = 1 + rnd.Below(4);
  for (std::size_t e = 0; e < edits; ++e) {
    const std::size_t at = rnd.Below(out.size() + 1);
    switch (rnd.Below(6)) {
      case 0:  // flip one bit
        if (!out.empty()) out[rnd.Below(out.size())] ^= static_cast<std::uint8_t>(1u << rnd.Below(8));
        break;
      case 1:  // insert an interesting byte
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), kInteresting[rnd.Below(std::size(kInteresting))]);
        break;
      case 2: {  // erase a range
        const std::size_t n = std::min(out.size() - std::min(at, out.size()), 1 + rnd.Below(16));
        if (at < out.size()) out.erase(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 3: {  // duplicate a range in place
        if (at >= out.size()) break;
        const std::size_t n = std::min(out.size() - at, 1 + rnd.Below(64));
        const Input piece(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + n));
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), piece.begin(), piece.end());
        break;
      }
      case 4: {  // splice the tail of another input
        const Input& other = corpus[rnd.Below(corpus.size())];
        const std::size_t from = rnd.Below(other.size() + 1);
        out.resize(std::min(at, out.size()));
        out.insert(out.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
      default:  // truncate
        out.resize(std::min(at, out.size()));
        break;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <rounds> <corpus-dir>...\n", argv[0]);
    return 2;
  }
  const long rounds = std::strtol(argv[1], nullptr, 10);
  std::vector<Input> corpus;
  for (int i = 2; i < argc; ++i) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(argv[i], ec)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (ec) {
      std::fprintf(stderr, "cannot read corpus %s: %s\n", argv[i], ec.message().c_str());
      return 2;
    }
  }
  if (corpus.empty()) corpus.emplace_back();
  for (const Input& input : corpus) LLVMFuzzerTestOneInput(input.data(), input.size());
  Random rnd;
  for (long i = 0; i < rounds; ++i) {
    const Input input = Mutate(corpus, rnd);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("%zu corpus inputs and %ld mutants ran clean\n", corpus.size(), rounds);
  return 0;
}
