// The records of the pipe's sign-in exchange. Byte 0 picks a record (or the server's steps
// after the user lookup); the rest is the frame. Every decoded record must encode again and
// read back to the same encoding.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fake_connection.hpp"
#include "ipc/guess_throttle.hpp"
#include "ipc/handshake.hpp"
#include "srp/group.hpp"
#include "srp/password.hpp"

namespace {

template <typename T>
void RoundTrip(std::string_view frame) {
  auto rec = core::json::Decode<T>(frame);
  if (!rec) return;
  const std::string once = core::json::Encode(*rec);
  auto again = core::json::Decode<T>(once);
  if (!again) std::abort();
  if (core::json::Encode(*again) != once) std::abort();
}

// Wrong proofs are the rule here: judged at once, never held for the guess delay.
class NoWaitClock : public ipc::ThrottleClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::nanoseconds) override {}
};

// The server's steps after the user lookup against frames from the client (split at "\n").
void ServerSteps(std::string_view input) {
  static const ipc::ScopedGuessThrottle throttle(std::make_shared<ipc::GuessThrottle>(std::make_shared<NoWaitClock>()));
  static const std::string verifier = [] {
    // Any fixed verifier will do: the frames decide how far the exchange gets.
    return std::string("5a3f0c1b2d4e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8");
  }();
  fuzz::FakeChannel channel(fuzz::Split(input, "\n"));
  auto [engine, ignored] = srp::NewSRPServer(srp::RegisteredGroup(srp::kPasswordGroup), srp::NumberFromString(verifier),
                                             srp::PipeMultiplier());
  (void)ignored;
  if (!ipc::exchangePartialKey(engine, channel)) return;
  if (!ipc::challengeKey(engine, "user-id", "0a0b0c0d", channel)) return;
  (void)ipc::doubleCheck(engine, channel);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view frame(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 9) {
    case 0:
      RoundTrip<ipc::authRequest>(frame);
      break;
    case 1:
      RoundTrip<ipc::authResponse>(frame);
      break;
    case 2:
      RoundTrip<ipc::exchangePartialKeyRequest>(frame);
      break;
    case 3:
      RoundTrip<ipc::exchangePartialKeyResponse>(frame);
      break;
    case 4:
      RoundTrip<ipc::challengeKeyRequest>(frame);
      break;
    case 5:
      RoundTrip<ipc::challengeKeyResponse>(frame);
      break;
    case 6:
      RoundTrip<ipc::doubleCheckRequest>(frame);
      break;
    case 7:
      RoundTrip<ipc::doubleCheckResponse>(frame);
      break;
    default:
      ServerSteps(frame);
      break;
  }
  return 0;
}
