/*
 * Cuts a byte stream into messages at a delimiter and passes each one through a stack of
 * transforms. StringIpc::Read keeps whatever follows a message in its buffer, so messages that
 * arrive together are handed out one per call. ChannelPipe sits on another channel and applies its
 * layers in opposite orders for reading and writing.
 */
#include "ipc/channel.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace ipc {

std::optional<Token> tokenize(std::string_view data, std::string_view delimiter, bool atEOF, std::size_t from) {
  if (!delimiter.empty()) {
    const std::size_t i = data.find(delimiter, std::min(from, data.size()));
    // With the 13-byte kDelimiter, "ab" followed by the delimiter gives length 2 and advance 15.
    if (i != std::string_view::npos) return Token{i, i + delimiter.size()};
  }
  if (atEOF && !data.empty()) return Token{data.size(), data.size()};
  return std::nullopt;
}

namespace {
constexpr std::size_t kInitialBuffer = 4096;
}

StringIpc::StringIpc(platform::LocalConnection& conn, std::string_view delimiter)
    : m_(conn), t_(delimiter), buf_(kInitialBuffer) {}

core::Result<std::optional<std::string>> StringIpc::Read() {
  if (err_) return core::Fail(*err_);
  for (;;) {
    const std::string_view data(buf_.data() + start_, end_ - start_);
    if (auto tok = tokenize(data, t_, eof_, scanned_ - start_)) {
      std::optional<std::string> msg(std::in_place, data.substr(0, tok->length));
      start_ += tok->advance;
      if (start_ == end_) start_ = end_ = 0;
      scanned_ = start_;
      return msg;
    }
    if (eof_) return std::optional<std::string>();
    // Only the tail that could begin a delimiter needs scanning again.
    if (!t_.empty()) scanned_ = end_ - std::min(end_ - start_, t_.size() - 1);
    // tokenize ran first, so a message of 65523 bytes plus its 13-byte delimiter still gets
    // through at exactly kMaxBuffered.
    if (end_ - start_ >= kMaxBuffered) {
      err_ = kMessageTooLong;
      return core::Fail(*err_);
    }
    // Room is made by shifting the unread bytes down or, when they already start at 0, by doubling
    // the buffer. The check above keeps that size below kMaxBuffered, so the span given to m_.Read
    // is never empty.
    if (end_ == buf_.size()) {
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        scanned_ -= start_;
        start_ = 0;
      } else {
        buf_.resize(std::min(buf_.size() * 2, kMaxBuffered));
      }
    }
    auto n = m_.Read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
    if (!n) {
      err_ = n.error();
      return core::Fail(*err_);
    }
    if (*n == 0) {
      // The loop goes round once more so that tokenize can hand out the remaining bytes as the
      // last message.
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
}

core::Status StringIpc::Write(std::string_view message) {
  const std::array<std::string_view, 2> parts{message, t_};
  return m_.Write(parts);
}

core::Result<std::optional<std::string>> ChannelPipe::Read() {
  auto msg = c_.Read();
  // Errors and the end of the stream carry no frame, so they bypass the layers.
  if (!msg || !*msg || d_.empty()) return msg;
  std::string cur = std::move(**msg);
  for (auto& layer : d_) {
    auto next = layer->Read(cur);
    if (!next) return core::Fail(next.error());
    cur = std::move(*next);
  }
  return std::optional<std::string>(std::move(cur));
}

core::Status ChannelPipe::Write(std::string_view message) {
  if (d_.empty()) return c_.Write(message);
  std::string cur;
  std::string_view view = message;
  for (auto it = d_.rbegin(); it != d_.rend(); ++it) {
    auto next = (*it)->Write(view);
    if (!next) return core::Fail(next.error());
    cur = std::move(*next);
    view = cur;
  }
  return c_.Write(view);
}

}  // namespace ipc
