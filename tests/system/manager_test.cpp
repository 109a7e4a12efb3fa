/*
 * Checks two pure functions behind the system facts, using hand-built interface lists and volume
 * sizes instead of the real machine. One picks the address to report and fails with a fixed
 * message when none qualifies; the other turns unsigned total and free bytes into signed total and
 * used bytes.
 */
#include <gtest/gtest.h>

#include <limits>

#include "system/manager.hpp"

TEST(SystemFacts, PrimaryAddressIsTheFirstIPv4OfAnInterfaceThatIsUp) {
  using Ni = platform::NetInterface;
  std::vector<uint8_t> loop4 = {127, 0, 0, 1}, v6(16, 0), mapped(16, 0), lan = {192, 168, 1, 20}, wan = {10, 0, 0, 5};
  v6[0] = 0xfe, v6[1] = 0x80, v6[15] = 1;
  mapped[10] = mapped[11] = 0xFF, mapped[12] = 172, mapped[13] = 16, mapped[15] = 9;
  std::vector<uint8_t> loop6(16, 0);
  loop6[15] = 1;

  struct Case {
    const char* name;
    std::vector<Ni> list;
    const char* want;  // nullptr: "No valid net address"
  } cases[] = {
      {"loopback and IPv6 only", {Ni{"lo", 1, true, true, {loop4, loop6}}, Ni{"eth0", 2, true, false, {v6}}}, nullptr},
      {"down interface skipped", {Ni{"eth0", 2, false, false, {lan}}, Ni{"eth1", 3, true, false, {v6, wan}}}, "10.0.0.5"},
      {"system order kept", {Ni{"eth0", 2, true, false, {lan}}, Ni{"eth1", 3, true, false, {wan}}}, "192.168.1.20"},
      {"IPv4-mapped form", {Ni{"eth0", 2, true, false, {v6, mapped}}}, "172.16.0.9"},
      {"nothing", {}, nullptr},
  };
  for (const auto& c : cases) {
    auto got = sysfacts::PrimaryIPOf(c.list);
    if (c.want) {
      // The fallback text turns an unexpected failure into a readable mismatch instead of an
      // access to a missing value.
      EXPECT_EQ(got.value_or("error"), c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), "No valid net address") << c.name;
    }
  }
}

TEST(SystemFacts, StorageIsTotalAndUsedBytesCappedToTheSignedRange) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  struct Case {
    uint64_t total, free;
    int64_t wantTotal, wantUsage;
  } cases[] = {
      {500'000'000'000, 120'000'000'000, 500'000'000'000, 380'000'000'000},
      {1000, 1000, 1000, 0},
      {1000, 5000, 1000, 0},  // more free than total: nothing used, never negative
      {~uint64_t{0}, 0, static_cast<int64_t>(kMax), static_cast<int64_t>(kMax)},
  };
  // Used is total minus free: 500 GB less 120 GB gives 380 GB. In the last row the total of 2^64-1
  // does not fit int64_t, so both results stop at 2^63-1 rather than turning negative.
  for (const auto& c : cases) {
    EXPECT_EQ(sysfacts::StorageOf(platform::VolumeSpace{c.total, c.free}), (sysfacts::storageInfo{c.wantTotal, c.wantUsage}))
        << c.total << " " << c.free;
  }
}
