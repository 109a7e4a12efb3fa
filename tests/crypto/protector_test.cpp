/*
 * Checks how a secret is held in a memory page of its own and how such pages are pooled. Storing a
 * secret moves it into a page, wipes the caller's copy and leaves the page read-only; text forms
 * are then built inside the same page and counted, and wiping them lowers the count. Giving up a
 * secret returns its page to a process-wide pool, which the fixture expects to be full before and
 * after each of its tests. The last test changes the dump setting of the whole process.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/locked_memory.hpp"
#include "crypto/protector.hpp"
#include "log_capture.hpp"
#include "platform/memory_pages.hpp"

namespace {

using namespace std::chrono_literals;
using platform::PageAccess;

constexpr auto kProbeLimit = 30s;

// Writes the high half of each byte first, in lower case, so 11 becomes "0b". The expected text is
// thus built without the code under test.
std::string Hex(const std::vector<std::uint8_t>& b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// The buffer has one spare byte for the NUL that EVP_EncodeBlock appends but does not count. For
// 768 bytes it is 1025 long and is cut to 1024.
std::string Base64(const std::vector<std::uint8_t>& b) {
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Values wrap modulo 256: the first bytes are 11, 48 and 85, and index 7 gives 270 - 256 = 14. The
// same length gives the same bytes, so a test can rebuild a secret after its buffer was wiped.
std::vector<std::uint8_t> Pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return v;
}

// A failed query is recorded as a test failure; the fallback value only lets the function return,
// and it makes a read-only expectation fail as well.
PageAccess Access(const crypto::Protector& p) {
  auto a = platform::QueryPageAccess(p.PageAddress());
  EXPECT_TRUE(a) << a.error().Message();
  return a.value_or(PageAccess::kReadWrite);
}

// Makes a real write attempt instead of asking for the protection. A probe that cannot run is
// recorded as a failure and reported as no fault.
bool WriteFaults(const void* addr) {
  auto r = platform::WriteFaults(const_cast<void*>(addr), kProbeLimit);
  EXPECT_TRUE(r) << r.error().Message();
  return r.value_or(false);
}

// Both ends are checked, so text that starts in the page but runs past it is rejected. The end may
// equal the page's end because it is one past the last character.
bool InPage(const crypto::Protector& p, std::string_view text) {
  auto* page = static_cast<const char*>(p.PageAddress());
  return text.data() >= page && text.data() + text.size() <= page + platform::PageSize();
}

// Protectors local to a test body are destroyed before TearDown runs, so a page still missing
// there was not given back. The check in SetUp keeps one test's leak from confusing the counts of
// the next.
class ProtectorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(crypto::Pool().Queued(), crypto::kPoolCapacity); }
  void TearDown() override { EXPECT_EQ(crypto::Pool().Queued(), crypto::kPoolCapacity); }
};

TEST_F(ProtectorTest, SetTakesTheSecretAndWipesTheCallersBytes) {
  const auto secret = Pattern(32);
  auto input = secret;
  crypto::Protector p;
  ASSERT_TRUE(p.Set(input));
  EXPECT_TRUE(std::all_of(input.begin(), input.end(), [](auto b) { return b == 0; }));
  EXPECT_FALSE(p.IsEmpty());
  EXPECT_EQ(std::vector<std::uint8_t>(p.raw().begin(), p.raw().end()), secret);

  std::string text = "a text secret";
  crypto::Protector q;
  ASSERT_TRUE(q.Set(text));
  // Wiping overwrites the characters but keeps the length, so the string is 13 NULs and not empty.
  EXPECT_EQ(text, std::string(13, '\0'));
  EXPECT_EQ(*q.NewString(), "a text secret");
  q.DestroyString();
}

TEST_F(ProtectorTest, HoldingPageIsReadOnlyAndAWriteFaults) {
  auto input = Pattern(16);
  crypto::Protector p;
  ASSERT_TRUE(p.Set(input));
  EXPECT_EQ(Access(p), PageAccess::kReadOnly);
  // The reported protection and an actual write are checked separately, here and again after the
  // write window is opened and closed.
  EXPECT_TRUE(WriteFaults(p.PageAddress()));

  ASSERT_TRUE(p.allowAccess());
  EXPECT_EQ(Access(p), PageAccess::kReadWrite);
  EXPECT_FALSE(WriteFaults(p.PageAddress()));
  ASSERT_TRUE(p.denyAccess());
  EXPECT_TRUE(WriteFaults(p.PageAddress()));
}

TEST_F(ProtectorTest, TextFormsAreViewsIntoThePage) {
  // Lengths 1, 2 and 3 cover the three Base64 padding cases, and 768 is the largest secret
  // accepted. At that size the raw bytes and the three forms need 768 + 768 + 1536 + 1024 = 4096
  // bytes.
  for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{31}, std::size_t{768}}) {
    SCOPED_TRACE(n);
    const auto secret = Pattern(n);
    auto input = secret;
    crypto::Protector p;
    ASSERT_TRUE(p.Set(input));
    auto plain = p.NewString();
    auto hex = p.NewHexString();
    auto b64 = p.NewBase64String();
    ASSERT_TRUE(plain && hex && b64);
    EXPECT_EQ(*plain, std::string(secret.begin(), secret.end()));
    EXPECT_EQ(*hex, Hex(secret));
    EXPECT_EQ(*b64, Base64(secret));
    EXPECT_EQ(hex->size(), 2 * n);
    EXPECT_EQ(b64->size(), 4 * ((n + 2) / 3));
    EXPECT_TRUE(InPage(p, *plain) && InPage(p, *hex) && InPage(p, *b64));
    // The count is of forms present, one for each kind; the stored secret itself is not counted.
    EXPECT_EQ(p.Ref(), 3u);
    EXPECT_EQ(Access(p), PageAccess::kReadOnly);
    ASSERT_TRUE(p.Destroy());
    EXPECT_EQ(p.Ref(), 0u);
    EXPECT_EQ(Access(p), PageAccess::kReadOnly);
    // The secret itself survives a wipe of its forms, and the forms come back on request.
    EXPECT_EQ(std::vector<std::uint8_t>(p.raw().begin(), p.raw().end()), secret);
    // The random key string has the same Base64 text as the Base64 form but is wiped through a
    // call of its own.
    EXPECT_EQ(*p.NewRandomKeyString(), Base64(secret));
    p.DestroyRandomKeyString();
  }
}

// The Base64 form made with the secret: the same form and page state as Set followed by
// NewBase64String.
TEST_F(ProtectorTest, SetWithBase64HoldsTheBase64FormInTheReadOnlyPage) {
  for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{32}, std::size_t{768}}) {
    SCOPED_TRACE(n);
    const auto secret = Pattern(n);
    auto input = secret;
    crypto::Protector p;
    ASSERT_TRUE(p.SetWithBase64(input));
    EXPECT_TRUE(std::all_of(input.begin(), input.end(), [](auto b) { return b == 0; }));
    EXPECT_EQ(p.Ref(), 1u);
    EXPECT_EQ(Access(p), PageAccess::kReadOnly);
    EXPECT_TRUE(WriteFaults(p.PageAddress()));
    auto b64 = p.NewBase64String();
    ASSERT_TRUE(b64);
    EXPECT_EQ(*b64, Base64(secret));
    EXPECT_TRUE(InPage(p, *b64));
    EXPECT_EQ(p.Ref(), 1u) << "the form was there already";
    EXPECT_EQ(std::vector<std::uint8_t>(p.raw().begin(), p.raw().end()), secret);
    // One wipe is enough to bring the count to zero, because the request above found the existing
    // form and added nothing.
    p.DestroyBase64String();
    EXPECT_EQ(p.Ref(), 0u);
    EXPECT_EQ(Access(p), PageAccess::kReadOnly);
  }
  // The size limit is the same as for Set, and a refusal leaves the caller's bytes as they were.
  auto tooLarge = Pattern(769);
  crypto::Protector q;
  EXPECT_FALSE(q.SetWithBase64(tooLarge));
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(tooLarge, Pattern(769));
}

// One byte over the limit of 768. The input must not be wiped on refusal, since the caller would
// then lose a secret that was stored nowhere.
TEST_F(ProtectorTest, SecretTooLargeForThePageIsRefusedUntouched) {
  auto input = Pattern(769);
  crypto::Protector p;
  auto st = p.Set(input);
  ASSERT_FALSE(st);
  EXPECT_TRUE(p.IsEmpty());
  EXPECT_EQ(input, Pattern(769));
}

// The page's state after a single wipe depends on what is left: going from two forms to one leaves
// it writable, and going from one to none makes it read-only. Code that wipes one form must not
// assume that the page is protected again.
TEST_F(ProtectorTest, WipesTurnThePageWritableOrReadOnlyByCount) {
  auto input = Pattern(20);
  crypto::Protector p;
  ASSERT_TRUE(p.Set(input));
  ASSERT_TRUE(p.NewString());
  ASSERT_TRUE(p.NewHexString());
  EXPECT_EQ(p.Ref(), 2u);
  EXPECT_EQ(Access(p), PageAccess::kReadOnly);

  p.DestroyString();
  EXPECT_EQ(p.Ref(), 1u);
  EXPECT_EQ(Access(p), PageAccess::kReadWrite);

  p.DestroyHexString();
  EXPECT_EQ(p.Ref(), 0u);
  EXPECT_EQ(Access(p), PageAccess::kReadOnly);
  EXPECT_TRUE(WriteFaults(p.PageAddress()));
}

TEST_F(ProtectorTest, FormIsSharedAndOneWipeEmptiesItForEveryHolder) {
  auto input = Pattern(8);
  crypto::Protector p;
  ASSERT_TRUE(p.Set(input));
  auto a = p.NewHexString();
  auto b = p.NewHexString();
  ASSERT_TRUE(a && b);
  // Both requests return the same characters in the page, so the second view is not a copy and
  // does not raise the count.
  EXPECT_EQ(a->data(), b->data());
  EXPECT_EQ(p.Ref(), 1u);

  // The address and length are saved to look at the bytes after the wipe. The page stays readable
  // because the Protector still holds its secret.
  const char* where = a->data();
  const std::size_t len = a->size();
  p.DestroyHexString();
  EXPECT_EQ(p.Ref(), 0u);
  EXPECT_TRUE(std::all_of(where, where + len, [](char c) { return c == 0; }));
  // Wiping a form that is already gone must change nothing; a second decrement would take the
  // count below zero.
  p.DestroyHexString();
  EXPECT_EQ(p.Ref(), 0u);
  EXPECT_EQ(Access(p), PageAccess::kReadOnly);
}

TEST_F(ProtectorTest, EmptySecretAndEmptyProtector) {
  crypto::Protector p;
  std::vector<std::uint8_t> none;
  auto st = p.Set(none);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "alloc without data");
  EXPECT_TRUE(p.IsEmpty());
  EXPECT_TRUE(p.raw().empty());
  // Each of these calls has to fail for its error to be read, and all must give the same
  // recognizable error.
  for (auto err : {p.allowAccess().error(), p.denyAccess().error(), p.NewString().error(), p.NewHexString().error(),
                   p.NewBase64String().error()}) {
    EXPECT_TRUE(core::Is(err, crypto::kCredentialEmpty)) << err.Message();
  }
  // Wiping has nothing to do on an empty Protector and counts as success, so cleanup code need not
  // check first.
  EXPECT_TRUE(p.DestroyString());
  EXPECT_TRUE(p.Destroy());

  // An empty secret leaves a holding Protector as it was.
  auto input = Pattern(4);
  ASSERT_TRUE(p.Set(input));
  EXPECT_FALSE(p.Set(none));
  EXPECT_EQ(std::vector<std::uint8_t>(p.raw().begin(), p.raw().end()), Pattern(4));
}

TEST_F(ProtectorTest, SetOnAHoldingProtectorWipesTheOldSecret) {
  auto first = Pattern(64);
  crypto::Protector p;
  ASSERT_TRUE(p.Set(first));
  ASSERT_TRUE(p.NewHexString());
  // Saved before the replacement, since PageAddress refers to the new page afterwards. Reading it
  // later relies on the page having come from the pool and not from an extra allocation.
  auto* oldPage = static_cast<const std::uint8_t*>(p.PageAddress());

  std::string second = "replacement";
  ASSERT_TRUE(p.Set(second));
  EXPECT_EQ(p.Ref(), 0u);
  EXPECT_EQ(*p.NewString(), "replacement");
  p.DestroyString();
  // The old page went back to the pool, which keeps it locked, writable and zeroed.
  ASSERT_NE(oldPage, p.PageAddress());
  EXPECT_TRUE(std::all_of(oldPage, oldPage + platform::PageSize(), [](auto b) { return b == 0; }));
}

TEST_F(ProtectorTest, DestroyProtectorReturnsThePageAndTheDestructorToo) {
  auto input = Pattern(10);
  auto p = crypto::NewProtector();
  ASSERT_TRUE(p->Set(input));
  EXPECT_EQ(crypto::Pool().Queued(), crypto::kPoolCapacity - 1);
  crypto::DestroyProtector(*p);
  EXPECT_TRUE(p->IsEmpty());
  EXPECT_EQ(crypto::Pool().Queued(), crypto::kPoolCapacity);
  // Destroying an already empty Protector must not return a page twice, which would upset the
  // pool's count.
  crypto::DestroyProtector(*p);

  // The earlier Set zeroed the buffer, so it is filled again. The destroyed Protector can be used
  // for a new secret.
  input = Pattern(10);
  ASSERT_TRUE(p->Set(input));
  p.reset();
  EXPECT_EQ(crypto::Pool().Queued(), crypto::kPoolCapacity);
}

TEST_F(ProtectorTest, EleventhPageIsMadeOutsideThePoolAndFreedOnRelease) {
  crypto_test::LogCapture logs;
  std::vector<std::unique_ptr<crypto::Protector>> held;
  // Empties the pool by holding one secret per page. Nothing may be logged about extra memory
  // until a request finds the queue empty.
  for (std::size_t i = 0; i < crypto::kPoolCapacity; ++i) {
    auto input = Pattern(16);
    held.push_back(crypto::NewProtector());
    ASSERT_TRUE(held.back()->Set(input));
  }
  EXPECT_EQ(crypto::Pool().Queued(), 0u);
  EXPECT_FALSE(logs.Contains("acquire additional memory"));

  auto input = Pattern(16);
  auto extra = crypto::NewProtector();
  ASSERT_TRUE(extra->Set(input));
  EXPECT_TRUE(logs.Contains("acquire additional memory"));
  EXPECT_EQ(Access(*extra), PageAccess::kReadOnly);
#ifndef _WIN32  // Windows has no per-page exclusion from dumps: the process as a whole stays out of crash reports
  // Pages from the pool and the one made beyond it alike stay out of core dumps.
  for (const crypto::Protector* p : {held.front().get(), held.back().get(), extra.get()}) {
    auto excluded = platform::PageExcludedFromDumps(p->PageAddress());
    ASSERT_TRUE(excluded) << excluded.error().Message();
    EXPECT_TRUE(*excluded);
  }
#endif

  // The pooled pages go back first, so the pool is already full when the extra page is released.
  // That page is then freed instead of queued, and the count stays at capacity.
  held.clear();
  EXPECT_EQ(crypto::Pool().Queued(), crypto::kPoolCapacity);
  EXPECT_FALSE(logs.Contains("release additional memory"));
  extra.reset();
  EXPECT_TRUE(logs.Contains("release additional memory"));
  EXPECT_EQ(crypto::Pool().Queued(), crypto::kPoolCapacity);
}

TEST(LockedMemoryPool, ReleasedPageComesBackZeroedAndClosedPoolRefuses) {
  // With a single page in the pool, the second Acquire has to return the same one, so leftover
  // bytes would be seen.
  crypto::LockedMemoryPool pool(1);
  ASSERT_EQ(pool.Queued(), 1u);
  auto a = pool.Acquire();
  ASSERT_TRUE(a);
  // Fills the whole page with a nonzero value, so the later check proves that all of it was
  // cleared and not just a part.
  std::memset(a->Data(), 0xAB, a->Size());
  pool.Release(*a);
  auto b = pool.Acquire();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Data(), a->Data());
  EXPECT_TRUE(std::all_of(b->Data(), b->Data() + b->Size(), [](auto x) { return x == 0; }));
  pool.Release(*b);

  pool.Close();
  auto c = pool.Acquire();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "pool is closed");
}

}  // namespace

// The agent makes itself not dumpable at start; this is the operation it uses.
TEST(ProcessDumps, ExcludedProcessIsNotDumpable) {
  // The setting applies to the whole process and is not undone here, so tests that run later in
  // the same process run with it.
  ASSERT_TRUE(platform::ExcludeProcessFromDumps());
  EXPECT_FALSE(platform::ProcessIsDumpable());
#ifndef _WIN32  // no per-page exclusion on Windows
  // An ordinary heap page is not excluded, so the check above is not vacuous.
  auto heap = std::make_unique<std::array<char, 1>>();
  auto excluded = platform::PageExcludedFromDumps(heap->data());
  ASSERT_TRUE(excluded) << excluded.error().Message();
  EXPECT_FALSE(*excluded);
#endif
}
