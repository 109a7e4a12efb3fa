/*
 * Checks the conversion of line feeds to CR LF at two levels. ToCRLF fills a buffer given by the
 * caller and reports how much it read and wrote, so that a caller can go on from there when space
 * runs out. The writer from NewCrLfWriter passes an entry to its destination in pieces no larger
 * than its buffer, which a recording destination makes visible.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "logger/crlf.hpp"

namespace {

using logger::kCrLfBufferSize;

TEST(ToCRLF, Transform) {
  struct Case {
    std::string src;
    size_t dstSize;
    std::string wantOut;
    size_t wantRead;
    bool shortDst;
  } cases[] = {
      {"a\nb\n", 16, "a\r\nb\r\n", 4, false},
      {"", 0, "", 0, false},
      {"a\r\nb", 16, "a\r\r\nb", 4, false},  // an existing CR is not recognised
      {"ab\n", 3, "ab", 2, true},            // a line feed needs two free bytes
      {"ab\n", 4, "ab\r\n", 3, false},
      {"abc", 2, "ab", 2, true},
      {"\n", 1, "", 0, true},
  };
  // One converter serves all cases, so a short destination in one must not affect the next.
  logger::ToCRLF t;
  for (const auto& c : cases) {
    std::vector<char> dst(c.dstSize);
    auto r = t.Transform(dst, c.src, false);
    EXPECT_EQ(std::string(dst.data(), r.written), c.wantOut) << c.src;
    // On a short destination this is where to resume: "ab\n" into 3 bytes reads 2, leaving the
    // line feed unread and the third byte unused.
    EXPECT_EQ(r.read, c.wantRead) << c.src;
    EXPECT_EQ(!r.status, c.shortDst) << c.src;
    if (!r.status) {
      EXPECT_TRUE(core::Is(r.status.error(), logger::kErrShortDst));
    }
  }
}

// Keeps each call as its own element, so the sizes show where the entry was cut.
class Recorder : public logger::Writer {
 public:
  core::Result<size_t> Write(std::string_view bytes) override {
    writes.emplace_back(bytes);
    return bytes.size();
  }
  std::vector<std::string> writes;
};

TEST(CrLfWriter, LongEntryArrivesInBufferSizedWrites) {
  struct Case {
    std::string entry;
    std::vector<size_t> wantSizes;
  } cases[] = {
      {"short\n", {7}},
      {std::string(kCrLfBufferSize - 1, 'a') + "\n", {kCrLfBufferSize - 1, 2}},  // the pair does not fit the last byte
      {std::string(kCrLfBufferSize - 2, 'a') + "\n", {kCrLfBufferSize}},
      {std::string(5000, 'a') + "\n", {kCrLfBufferSize, 5000 - kCrLfBufferSize + 2}},
  };
  for (const auto& c : cases) {
    auto rec = std::make_shared<Recorder>();
    auto w = logger::NewCrLfWriter(rec);
    auto n = w->Write(c.entry);
    ASSERT_TRUE(n);
    // Counts the caller's bytes, not the expanded ones: "short\n" returns 6 although 7 reach the
    // destination.
    EXPECT_EQ(*n, c.entry.size());
    std::vector<size_t> sizes;
    std::string joined;
    for (const auto& s : rec->writes) {
      sizes.push_back(s.size());
      joined += s;
    }
    EXPECT_EQ(sizes, c.wantSizes) << c.entry.size();
    EXPECT_EQ(joined, c.entry.substr(0, c.entry.size() - 1) + "\r\n");
  }
}

TEST(CrLfWriter, DestinationErrorIsReturned) {
  struct Failing : logger::Writer {
    core::Result<size_t> Write(std::string_view) override { return core::Fail("disk full"); }
  };
  auto w = logger::NewCrLfWriter(std::make_shared<Failing>());
  auto n = w->Write("x\n");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "disk full");
}

}  // namespace
