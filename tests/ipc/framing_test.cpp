// Framing of messages on the byte stream, and the layer stack over it.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "ipc/channel.hpp"
#include "ipc/records.hpp"
#include "ipc/server.hpp"
#include "test_support.hpp"

namespace {

using ipc::kDelimiter;

// Feeds scripted byte chunks through ipc::StringIpc and checks which messages come out, then
// checks how ipc::ChannelPipe runs messages through its layers. The framing cases form a table: a
// row gives the chunks, the expected messages and whether the stream then ends or fails, and one
// parameterized body runs them all. Two test doubles stand in for what lies beneath,
// ScriptedConnection under StringIpc and QueueChannel under ChannelPipe. Both report the end once
// their queue is empty and record what is written.
const std::string D(kDelimiter);

// A connection that delivers exactly the scripted chunks, one per read, then the end.
class ScriptedConnection : public platform::LocalConnection {
 public:
  explicit ScriptedConnection(std::vector<std::string> chunks) : chunks_(chunks.begin(), chunks.end()) {}
  // Serves at most one chunk per call, so the chunk boundaries of a case are the read boundaries
  // StringIpc sees. A chunk larger than buf stays at the front and is served over several calls.
  // Returning 0 means the end of the stream, so a case must not script an empty chunk in the
  // middle.
  core::Result<std::size_t> Read(std::span<char> buf) override {
    if (chunks_.empty()) return std::size_t{0};
    std::string& c = chunks_.front();
    const std::size_t n = std::min(c.size(), buf.size());
    std::copy_n(c.data(), n, buf.data());
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    return n;
  }
  // Joins the parts of one call into one entry, so the size of writes counts calls, not parts.
  core::Status Write(std::span<const std::string_view> parts) override {
    std::string w;
    for (auto p : parts) w += p;
    writes.push_back(w);
    return {};
  }
  core::Status CloseWrite() override { return {}; }
  void Shutdown() override {}
  core::Status Close() override { return {}; }
  core::Status CheckPeerAccount(std::string_view) override { return {}; }
  void SetDeadline(std::chrono::steady_clock::time_point) override {}

  std::vector<std::string> writes;

 private:
  std::deque<std::string> chunks_;
};

struct FramingCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> messages;  // in order, then the end of the stream
  bool tooLong = false;               // after the messages, the read fails
};

std::vector<std::string> Bytewise(const std::string& s) {
  std::vector<std::string> out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

// Cuts s into pieces of size bytes, the last one possibly shorter: 65,536 bytes cut by 1000 give
// 65 full pieces and one of 536. The size must not be 0, or the loop would not advance.
std::vector<std::string> Chunked(const std::string& s, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size(); i += size) out.push_back(s.substr(i, size));
  return out;
}

class FramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingTest, SplitsTheStreamAtTheDelimiter) {
  const FramingCase& c = GetParam();
  ScriptedConnection conn(c.chunks);
  ipc::StringIpc ipc(conn, kDelimiter);
  for (const auto& want : c.messages) {
    auto got = ipc.Read();
    ASSERT_TRUE(got) << got.error().Message();
    // Read answers on two levels: a failed result is an error, an empty optional is the orderly
    // end. Both must be ruled out before **got.
    ASSERT_TRUE(got->has_value()) << "stream ended early";
    EXPECT_EQ(**got, want);
  }
  auto last = ipc.Read();
  if (c.tooLong) {
    ASSERT_FALSE(last);
    EXPECT_TRUE(core::Is(last.error(), ipc::kMessageTooLong));
    EXPECT_FALSE(ipc.Read()) << "a failed channel stays failed";
  } else {
    ASSERT_TRUE(last) << last.error().Message();
    EXPECT_FALSE(last->has_value()) << "unexpected message " << **last;
  }
}

const std::string kMax(ipc::kMaxBuffered - kDelimiter.size(), 'x');  // 65,523 bytes
const std::string kOver = kMax + "x";                                // 65,524 bytes

// The size cases sit on both sides of the limit. kMax plus the 13-byte delimiter fills the
// 65,536-byte buffer exactly and passes, while kOver leaves no room for its whole delimiter.
// Without a delimiter, 12 extra bytes make 65,535 and the tail still counts as the last message; a
// 13th makes 65,536, and a full buffer with no delimiter fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, FramingTest,
    ::testing::Values(FramingCase{"TwoInOneRead", {"a" + D + "b" + D}, {"a", "b"}},
                      FramingCase{"OneByteAtATime", Bytewise("hello" + D + "world" + D), {"hello", "world"}},
                      FramingCase{"DelimiterSplitAcrossReads", {"ab^^25", "52*1814^^cd", D}, {"ab", "cd"}},
                      FramingCase{"EmptyFrames", {D + D}, {"", ""}},
                      FramingCase{"TailAtEndIsLastMessage", {"a" + D + "tail"}, {"a", "tail"}},
                      FramingCase{"PartialDelimiterAtEndIsData", {"a^^2552"}, {"a^^2552"}},
                      FramingCase{"NothingIsEnd", {}, {}},
                      FramingCase{"LongestMessage", Chunked(kMax + D, 1000), {kMax}},
                      FramingCase{"LongestMessageAfterAnother",
                                  Chunked(std::string(3000, 'y') + D + kMax + D, 4096),
                                  {std::string(3000, 'y'), kMax}},
                      FramingCase{"OneByteTooLong", Chunked(kOver + D, 1000), {}, true},
                      FramingCase{"TooLongAfterAGoodOne", {"ok" + D, kOver + D}, {"ok"}, true},
                      FramingCase{"LongestUnterminatedTailAtEnd", {kMax + "yyyyyyyyyyyy"}, {kMax + "yyyyyyyyyyyy"}},
                      FramingCase{"FullBufferWithoutDelimiterAtEnd", {kMax + "yyyyyyyyyyyyy"}, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StringIpcTest, WritesMessageAndDelimiterInOneWrite) {
  ScriptedConnection conn({});
  ipc::StringIpc ipc(conn, kDelimiter);
  ASSERT_TRUE(ipc.Write(R"({"success":true})"));
  EXPECT_EQ(conn.writes, std::vector<std::string>{R"({"success":true})" + D});
}

// An IChannel that hands out queued messages and records writes.
class QueueChannel : public ipc::IChannel {
 public:
  core::Result<std::optional<std::string>> Read() override {
    if (incoming.empty()) return std::optional<std::string>();
    std::string m = incoming.front();
    incoming.pop_front();
    return std::optional<std::string>(m);
  }
  core::Status Write(std::string_view message) override {
    written.emplace_back(message);
    return {};
  }
  std::deque<std::string> incoming;
  std::vector<std::string> written;
};

class FailingLayer : public ipc::IPipe {
 public:
  core::Result<std::string> Read(std::string_view) override { return core::Fail(core::Error("bad frame")); }
  core::Result<std::string> Write(std::string_view) override { return core::Fail(core::Error("cannot seal")); }
};

TEST(ChannelPipeTest, WritesThroughNewestLayerFirstAndReadsThroughOldestFirst) {
  QueueChannel below;
  ipc::ChannelPipe pipe(below);
  pipe.AddPipe(std::make_unique<ipc_test::TagLayer>("old"));
  pipe.AddPipe(std::make_unique<ipc_test::TagLayer>("new"));

  ASSERT_TRUE(pipe.Write("m"));
  // "new" tags the message first and "old" tags the result, so the oldest layer's tag is outermost
  // and must come off first on reading.
  EXPECT_EQ(below.written, std::vector<std::string>{"<old><new>m"});

  // The second frame carries the tags in the wrong order, so it is refused. That failure does not
  // stick: the next read finds the queue empty and reports the end, unlike StringIpc after a
  // message that is too long.
  below.incoming = {"<old><new>reply", "<new><old>wrong order"};
  auto got = pipe.Read();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, "reply");
  EXPECT_FALSE(pipe.Read());
  auto end = pipe.Read();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

TEST(ChannelPipeTest, LayerErrorsEndTheOperation) {
  QueueChannel below;
  ipc::ChannelPipe pipe(below);
  pipe.AddPipe(std::make_unique<FailingLayer>());
  EXPECT_FALSE(pipe.Write("m"));
  EXPECT_TRUE(below.written.empty()) << "nothing is written after a layer error";
  below.incoming = {"frame"};
  auto got = pipe.Read();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "bad frame");
}

}  // namespace
