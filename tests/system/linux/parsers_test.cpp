/*
 * Feeds literal text, laid out as the kernel and the distribution write it, to the Linux parsers,
 * so the expected values do not depend on the machine running the tests. Malformed or missing
 * input surfaces differently by parser: core counting returns an error, the kernel-text and mount
 * lookups return an empty optional, and the OS description falls back to less specific keys and
 * finally to a fixed name.
 */
#include <gtest/gtest.h>

#include "platform/linux/system_sources.hpp"

TEST(Topology, CoresAndThreadsFromSiblingLists) {
  struct Case {
    std::vector<std::string> lists;  // one per online processor
    uint32_t physical, logical;
  } cases[] = {
      // Two cores with two threads each, siblings numbered apart (cpu0/cpu2 share a core).
      {{"0,2\n", "1,3\n", "0,2\n", "1,3\n"}, 2, 4},
      // The same machine written with ranges, siblings numbered together.
      {{"0-1\n", "0-1\n", "2-3\n", "2-3\n"}, 2, 4},
      // No hyper-threading.
      {{"0\n", "1\n", "2\n"}, 3, 3},
      // Four threads on one core, mixed forms.
      {{"0-1,2-3", "0-3", "0,1,2,3", "0-3"}, 1, 4},
  };
  for (const auto& c : cases) {
    // Physical cores are the distinct sibling sets and logical ones are the entries. In the last
    // case four spellings all expand to {0,1,2,3}, giving 1 core and 4 threads; comparing the raw
    // texts would give 4 cores.
    auto got = platform::CountCores(c.lists);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->physical, c.physical) << c.lists[0];
    EXPECT_EQ(got->logical, c.logical) << c.lists[0];
  }
  EXPECT_EQ(platform::CountCores({}).error().Message(), "no cpu info");
  // In turn: a range without an end, a range running backwards, a non-number, and an empty item
  // followed by a non-number.
  for (const char* bad : {"0-", "3-1", "a", "1,,x"}) EXPECT_FALSE(platform::CountCores({bad})) << bad;
}

TEST(OsRelease, QuotingAndFallbacks) {
  auto release = platform::ParseOsRelease(
      "# comment\n"
      "NAME=\"Debian GNU/Linux\"\n"
      "\n"
      "PRETTY_NAME=\"Debian \\\"GNU\\\"/Linux 12 (\\$bookworm)\"\n"
      "VERSION_ID='12'\n"
      "ID=debian\n"
      "BROKEN LINE\n");
  EXPECT_EQ(release["NAME"], "Debian GNU/Linux");
  EXPECT_EQ(release["PRETTY_NAME"], "Debian \"GNU\"/Linux 12 ($bookworm)");
  EXPECT_EQ(release["ID"], "debian");
  // PRETTY_NAME wins over NAME, and the single quotes around VERSION_ID are stripped.
  EXPECT_EQ(platform::OsFromRelease(release), (platform::OsDescription{"Debian \"GNU\"/Linux 12 ($bookworm)", "12"}));

  // Without PRETTY_NAME and VERSION_ID, NAME and VERSION take their places.
  EXPECT_EQ(platform::OsFromRelease(platform::ParseOsRelease("NAME=Alpine\nVERSION=\"3.19 edge\"\n")),
            (platform::OsDescription{"Alpine", "3.19 edge"}));
  EXPECT_EQ(platform::OsFromRelease({}), (platform::OsDescription{"Linux", ""}));
}

TEST(KernelTexts, CpuNameMemoryAndBootTime) {
  // The second processor's name differs, so this also pins that the first match is returned.
  EXPECT_EQ(platform::CpuModelName("processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7 CPU @ 2.80GHz\n"
                                   "processor\t: 1\nmodel name\t: other\n"),
            "Intel(R) Core(TM) i7 CPU @ 2.80GHz");
  EXPECT_EQ(platform::CpuModelName("processor\t: 0\nBogoMIPS\t: 48.00\n"), std::nullopt);

  EXPECT_EQ(platform::MemTotalBytes("MemTotal:       16311900 kB\nMemFree:  1 kB\n"), 16311900ULL * 1024);
  EXPECT_EQ(platform::MemTotalBytes("MemFree:  1 kB\n"), std::nullopt);
  EXPECT_EQ(platform::MemTotalBytes("MemTotal: lots kB\n"), std::nullopt);

  EXPECT_EQ(platform::BootTimeOf("cpu  1 2 3\nintr 5\nbtime 1797335997\nprocesses 9\n"), 1797335997ULL);
  EXPECT_EQ(platform::BootTimeOf("cpu  1 2 3\n"), std::nullopt);
}

TEST(MountInfo, TheLastMountAtThePointIsTheVisibleOne) {
  const char* text =
      "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
      "27 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw,errors=remount-ro\n"
      "28 27 8:3 / /home rw - ext4 /dev/sda3 rw\n"
      "40 27 0:45 / / rw master:7 shared:9 - overlay overlay rw,lowerdir=/a\n"
      "41 40 8:5 / /mnt/my\\040disk rw - vfat /dev/sdb\\0401 rw\n";
  auto root = platform::FindMount(text, "/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->device, "0:45");
  EXPECT_EQ(root->fsType, "overlay");
  EXPECT_EQ(root->source, "overlay");

  // The kernel writes a space as octal \040, which must be decoded in both the mount point and the
  // source.
  auto spaced = platform::FindMount(text, "/mnt/my disk");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->source, "/dev/sdb 1");
  EXPECT_FALSE(platform::FindMount(text, "/srv"));
  // The second line names / as its mount point but stops before the hyphen, so it must not match.
  EXPECT_FALSE(platform::FindMount("garbage\n27 1 8:2 / /\n", "/"));
}
