// What the kernel itself says about the pages that hold secrets: locked into memory (never
// swapped out) and read-only while nobody writes to them, whatever text forms are out.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/protector.hpp"
#include "platform/memory_pages.hpp"

namespace {

struct Mapping {
  bool found = false;
  std::string perms;    // "r--p"
  long lockedKb = 0;    // "Locked:"
  std::string vmFlags;  // "VmFlags:"
};

// The /proc/self/smaps entry of the mapping that holds addr.
Mapping SmapsEntry(const void* addr) {
  const auto a = reinterpret_cast<std::uintptr_t>(addr);
  std::ifstream smaps("/proc/self/smaps");
  Mapping m;
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long lo = 0, hi = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) == 3 && line.find(':') > line.find(' ')) {
      if (inside) break;  // the next mapping starts
      inside = a >= lo && a < hi;
      if (inside) {
        m.found = true;
        m.perms = perms;
      }
      continue;
    }
    if (!inside) continue;
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "Locked:") fields >> m.lockedKb;
    if (key == "VmFlags:") std::getline(fields, m.vmFlags);
  }
  return m;
}

bool HasFlag(const Mapping& m, const std::string& flag) {
  std::istringstream in(m.vmFlags);
  for (std::string f; in >> f;) {
    if (f == flag) return true;
  }
  return false;
}

void ExpectLockedReadOnly(const crypto::Protector& p) {
  const Mapping m = SmapsEntry(p.PageAddress());
  ASSERT_TRUE(m.found);
  EXPECT_EQ(m.perms.substr(0, 3), "r--") << "a secret's page must not be writable";
  EXPECT_TRUE(HasFlag(m, "lo")) << "VmFlags:" << m.vmFlags;
  EXPECT_GE(m.lockedKb * 1024, static_cast<long>(platform::PageSize()));
}

TEST(SecretPages, LockedAndReadOnlyWithEveryTextFormOut) {
  std::vector<std::uint8_t> secret(32);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(0xA5 ^ i);
  crypto::Protector p;
  ASSERT_TRUE(p.Set(secret));
  ExpectLockedReadOnly(p);

  ASSERT_TRUE(p.NewString());
  ASSERT_TRUE(p.NewHexString());
  ASSERT_TRUE(p.NewBase64String());
  ExpectLockedReadOnly(p);

  ASSERT_TRUE(p.Destroy());
  ExpectLockedReadOnly(p);

  // A write window re-locks the page, and closing it makes it read-only again.
  ASSERT_TRUE(p.allowAccess());
  const Mapping open = SmapsEntry(p.PageAddress());
  EXPECT_EQ(open.perms.substr(0, 2), "rw");
  EXPECT_TRUE(HasFlag(open, "lo")) << "VmFlags:" << open.vmFlags;
  ASSERT_TRUE(p.denyAccess());
  ExpectLockedReadOnly(p);
}

TEST(SecretPages, ReplacedSecretKeepsItsPageLocked) {
  std::string first = "first secret";
  std::string second = "a second, longer secret text";
  crypto::Protector p;
  ASSERT_TRUE(p.Set(first));
  ASSERT_TRUE(p.Set(second));
  ExpectLockedReadOnly(p);
  EXPECT_EQ(*p.NewString(), "a second, longer secret text");
  ASSERT_TRUE(p.DestroyString());
}

}  // namespace
