#pragma once
// Messages on a pipe connection: StringIpc frames them on the byte stream, ChannelPipe runs
// them through a stack of transforms (the encryption of an authenticated connection).
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/local_socket.hpp"

namespace ipc {

// A framed message channel.
class IChannel {
 public:
  virtual ~IChannel() = default;
  // One message; nullopt when the peer ended the stream.
  virtual core::Result<std::optional<std::string>> Read() = 0;
  virtual core::Status Write(std::string_view message) = 0;
};

// A transform layered on a channel: Read turns a frame from below into the message above,
// Write a message into the frame below.
class IPipe {
 public:
  virtual ~IPipe() = default;
  virtual core::Result<std::string> Read(std::string_view frame) = 0;
  virtual core::Result<std::string> Write(std::string_view message) = 0;
};

// Ends every message on the wire; a message must not contain it.
inline constexpr std::string_view kDelimiter = "^^2552*1814^^";
// Bytes buffered at most while looking for a delimiter, so a message is at most
// kMaxBuffered - kDelimiter.size() bytes long.
inline constexpr std::size_t kMaxBuffered = 65536;

inline const core::Error kMessageTooLong{"token too long"};

// The split rule: where the next message lies in data, scanning for the delimiter from
// offset `from` on (the bytes before it are known to hold no delimiter start).
struct Token {
  std::size_t length = 0;   // message bytes
  std::size_t advance = 0;  // bytes consumed, delimiter included; 0 when no message yet
};
// At the end of the stream whatever remains is the last message.
std::optional<Token> tokenize(std::string_view data, std::string_view delimiter, bool atEOF, std::size_t from = 0);

// The framed channel over one connection.
class StringIpc final : public IChannel {
 public:
  StringIpc(platform::LocalConnection& conn, std::string_view delimiter);

  // Fails with kMessageTooLong when kMaxBuffered bytes hold no complete delimiter. A failed
  // read fails again on every later call.
  core::Result<std::optional<std::string>> Read() override;
  // The message and the delimiter in one write.
  core::Status Write(std::string_view message) override;

 private:
  platform::LocalConnection& m_;
  std::string t_;
  std::vector<char> buf_;
  std::size_t start_ = 0;    // first unconsumed byte
  std::size_t end_ = 0;      // end of the buffered bytes
  std::size_t scanned_ = 0;  // no delimiter starts in [start_, scanned_)
  bool eof_ = false;
  std::optional<core::Error> err_;
};

// A channel with layers, oldest first; empty at connect.
class ChannelPipe final : public IChannel {
 public:
  explicit ChannelPipe(IChannel& c) : c_(c) {}

  void AddPipe(std::unique_ptr<IPipe> layer) { d_.push_back(std::move(layer)); }
  std::size_t Layers() const { return d_.size(); }

  // A message from below through every layer, oldest first; the first layer error ends it.
  core::Result<std::optional<std::string>> Read() override;
  // Through every layer, newest first, then below; after a layer error nothing is written.
  core::Status Write(std::string_view message) override;

 private:
  IChannel& c_;
  std::vector<std::unique_ptr<IPipe>> d_;
};

}  // namespace ipc
