#pragma once
// A pipe connection that hands out a fixed byte string in chunks of the given sizes and keeps
// what is written to it.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/channel.hpp"
#include "platform/local_socket.hpp"

namespace fuzz {

class FakeConnection final : public platform::LocalConnection {
 public:
  FakeConnection(std::string input, std::vector<std::size_t> chunks)
      : in_(std::move(input)), chunks_(std::move(chunks)) {}

  core::Result<std::size_t> Read(std::span<char> buf) override {
    if (pos_ >= in_.size() || buf.empty()) return std::size_t{0};
    std::size_t want = chunks_.empty() ? in_.size() : std::max<std::size_t>(1, chunks_[next_++ % chunks_.size()]);
    std::size_t n = std::min({want, buf.size(), in_.size() - pos_});
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  core::Status Write(std::span<const std::string_view> parts) override {
    for (auto p : parts) written_.append(p);
    return {};
  }
  core::Status CloseWrite() override { return {}; }
  void Shutdown() override {}
  core::Status Close() override { return {}; }
  core::Status CheckPeerAccount(std::string_view) override { return {}; }
  void SetDeadline(std::chrono::steady_clock::time_point) override {}

  const std::string& Written() const { return written_; }

 private:
  std::string in_;
  std::vector<std::size_t> chunks_;
  std::size_t pos_ = 0;
  std::size_t next_ = 0;
  std::string written_;
};

// A message channel that hands out fixed messages, then the end of the stream, and keeps the
// messages written to it.
class FakeChannel final : public ipc::IChannel {
 public:
  explicit FakeChannel(std::vector<std::string> in = {}) : in_(std::move(in)) {}
  core::Result<std::optional<std::string>> Read() override {
    if (next_ >= in_.size()) return std::optional<std::string>();
    return std::optional<std::string>(in_[next_++]);
  }
  core::Status Write(std::string_view message) override {
    out.emplace_back(message);
    return {};
  }
  std::vector<std::string> out;

 private:
  std::vector<std::string> in_;
  std::size_t next_ = 0;
};

// Splits data at every occurrence of sep.
inline std::vector<std::string> Split(std::string_view data, std::string_view sep) {
  std::vector<std::string> parts;
  for (;;) {
    auto i = data.find(sep);
    if (i == std::string_view::npos) {
      parts.emplace_back(data);
      return parts;
    }
    parts.emplace_back(data.substr(0, i));
    data.remove_prefix(i + sep.size());
  }
}

}  // namespace fuzz
