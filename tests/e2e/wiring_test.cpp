// Steps the agent's service binds at start, each run by the real binaries: the device key
// derived from the system volume, the periodic sync, the configuration migrations and a group
// change pushed by the cloud.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "crypto/keys.hpp"
#include "sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::Contains;
using e2e::DirectoryUser;
using e2e::Sandbox;
using e2e::WaitFor;
using namespace std::chrono_literals;

const DirectoryUser kAlice{"u-alice", "alice", "alice-pw-7Hq", "Alice Archer", "Active", "administrator"};
const DirectoryUser kBob{"u-bob", "bob.o-neill", "bob-pw-K2v", "Bob O'Neill-Ødegård"};

// Enrols with extra arguments and environment, as Sandbox::Enroll does otherwise.
e2e::RunResult EnrollWith(Sandbox& box, const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
  std::vector<std::string> argv{ENROLL_PATH,     "--tenant", Sandbox::kTenant, "--domain",
                                "127.0.0.1:" + std::to_string(box.Port()), "--status", "init", "--cloud-state",
                                box.Cloud().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto env = box.Env();
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  const fs::path out = box.Root() / "logs" / "enroll.out";
  fakes::Process p(std::move(argv), env, out);
  e2e::RunResult r;
  r.rc = p.Wait(60s);
  r.out = fakes::ReadText(out);
  if (r.rc == 0) fakes::WriteText(box.D() / "login_timeout", "1");
  return r;
}

// The cloud approves the running agent, which then holds the master key and answers sign-ins.
void Approve(Sandbox& box, const std::string& device) {
  auto r = box.Admin({"set-status", "--device", device, "--status", "updated", "--notify", "approve"});
  ASSERT_EQ(r.rc, 0) << r.out;
  ASSERT_TRUE(WaitFor([&] { return fakes::ReadText(box.D() / "device_status") == "approved"; })) << box.AgentLog();
  ASSERT_TRUE(WaitFor([&] { return box.Cred({"status"}).rc == 0; })) << box.AgentLog();
}

std::string DeviceId(const Sandbox& box) {
  std::string id;
  for (const auto& e : fs::directory_iterator(box.Cloud() / "devices")) id = e.path().stem().string();
  return id;
}

void Symlink(const fs::path& target, const fs::path& link) {
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
}

// A machine whose root file system is an ext4 volume on the second partition of an NVMe disk:
// the mount table, the block device folders and the device node are fixtures in the sandbox
// (the node is an image made by mke2fs), every other kernel file is the real one. Returns the
// environment that moves the agent's view of the machine there.
std::vector<std::string> MachineWithRootVolume(Sandbox& box, const std::string& uuid) {
  const fs::path m = box.Root() / "machine";
  const fs::path proc = m / "proc", sys = m / "sys", dev = m / "dev";

  fs::create_directories(proc / "self");
  for (const char* e : {"cpuinfo", "meminfo", "stat", "sys", "uptime"}) Symlink(fs::path("/proc") / e, proc / e);
  fakes::WriteText(proc / "self" / "mountinfo",
                   "24 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw,errors=remount-ro\n"
                   "25 24 0:22 / /sys rw,nosuid,nodev,noexec,relatime shared:7 - sysfs sysfs rw\n"
                   "26 24 0:23 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
                   "27 24 0:5 / /dev rw,nosuid,relatime shared:2 - devtmpfs udev rw,size=8080912k,mode=755\n"
                   "28 24 259:1 / /boot/efi rw,relatime shared:30 - vfat /dev/nvme0n1p1 rw,fmask=0077,dmask=0077\n"
                   "29 24 0:26 / /run rw,nosuid,nodev,noexec,relatime shared:5 - tmpfs tmpfs rw,mode=755\n");

  const std::string pci = "pci0000:00";
  for (const auto& e : fs::directory_iterator("/sys")) {
    const std::string name = e.path().filename().string();
    if (name != "dev" && name != "devices") Symlink(e.path(), sys / name);
  }
  for (const auto& e : fs::directory_iterator("/sys/devices")) {
    if (e.path().filename() != pci) Symlink(e.path(), sys / "devices" / e.path().filename());
  }
  const fs::path disk = sys / "devices" / pci / "0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1";
  for (const auto& [part, minor] : {std::pair{"nvme0n1p1", 1}, std::pair{"nvme0n1p2", 2}}) {
    fakes::WriteText(disk / part / "partition", std::to_string(minor) + "\n");
    fakes::WriteText(disk / part / "uevent", "MAJOR=259\nMINOR=" + std::to_string(minor) + "\nDEVNAME=" + part +
                                                 "\nDEVTYPE=partition\nPARTN=" + std::to_string(minor) + "\n");
    Symlink("../../devices/" + pci + "/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1/" + part,
            sys / "dev" / "block" / ("259:" + std::to_string(minor)));
  }
  fakes::WriteText(disk / "uevent", "MAJOR=259\nMINOR=0\nDEVNAME=nvme0n1\nDEVTYPE=disk\n");
  fakes::WriteText(disk / "device" / "serial", "S4EWNX0R612345K     \n");

  fs::create_directories(dev);
  auto r = box.Run({"/usr/sbin/mke2fs", "-q", "-F", "-U", uuid, "-L", "root", "-t", "ext4",
                    (dev / "nvme0n1p2").string(), "1M"});
  EXPECT_EQ(r.rc, 0) << r.out;
  return {"ORBIX_PROCFS_ROOT=" + proc.string(), "ORBIX_SYSFS_ROOT=" + sys.string(), "ORBIX_DEV_ROOT=" + dev.string()};
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string Md5(const std::string& text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), out, &len, EVP_md5(), nullptr), 1);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Hex(const std::string& raw, bool upper) {
  static const char* lower = "0123456789abcdef";
  static const char* capital = "0123456789ABCDEF";
  const char* digits = upper ? capital : lower;
  std::string out;
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Base64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(Wiring, DeviceKeyDerivedFromTheSystemVolumeOpensTheEnrolment) {
  const std::string uuid = "5e1f0c2a-7b3d-4e8f-9a61-c0ffee15d00d";
  Sandbox box;
  const auto machine = MachineWithRootVolume(box, uuid);
  box.StartCloud({kAlice});

  // A root file system on an overlay gives no volume UUID: the enrolment is refused before it
  // writes anything of itself, so a second attempt needs no --force.
  const fs::path mountinfo = box.Root() / "machine" / "proc" / "self" / "mountinfo";
  const std::string volumeTable = fakes::ReadText(mountinfo);
  fakes::WriteText(mountinfo, "31 1 0:31 / / rw,relatime - overlay overlay rw,lowerdir=/l,upperdir=/u,workdir=/w\n");
  auto refused = EnrollWith(box, {"--derived-device-key"}, machine);
  EXPECT_EQ(refused.rc, 1) << refused.out;
  EXPECT_TRUE(Contains(refused.out, "derived device key: Cannot find system volume '/'")) << refused.out;
  for (const char* f : {"tenant", "domain", "device_status", "config_version", "k2", "private.key"}) {
    EXPECT_FALSE(fs::exists(box.D() / f)) << f;
  }
  EXPECT_FALSE(fs::exists(box.Cloud() / "devices") && !fs::is_empty(box.Cloud() / "devices"));

  fakes::WriteText(mountinfo, volumeTable);
  auto enrolled = EnrollWith(box, {"--derived-device-key"}, machine);
  ASSERT_EQ(enrolled.rc, 0) << enrolled.out;
  EXPECT_TRUE(Contains(enrolled.out, "derived from the system volume's UUID (no k2)")) << enrolled.out;
  EXPECT_FALSE(fs::exists(box.D() / "k2"));

  // The key the cloud holds is the one the system volume's UUID gives, worked out here.
  const std::string key = Md5("OrbixIdentityAgentDevKey" + uuid + "#k2-salt!");
  ASSERT_EQ(key.size(), 16u);
  const std::string device = DeviceId(box);
  auto record = nlohmann::json::parse(fakes::ReadText(box.Cloud() / "devices" / (device + ".json")));
  ASSERT_EQ(record["device_key_b64"].get<std::string>(), Base64(key));

  // Approval hands over the master key sealed under the device key: only an agent that derived
  // the same key from the same volume opens it and signs users in.
  box.StartAgent(machine);
  Approve(box, device);
  auto ok = box.SignIn("alice", kAlice.password);
  EXPECT_EQ(ok.rc, 0) << ok.out << box.AgentLog();
  EXPECT_FALSE(fs::exists(box.D() / "k2"));
  EXPECT_FALSE(Contains(box.AgentLog(), "GetSystemVolumeUuid failed")) << box.AgentLog();
  EXPECT_EQ(box.StopAgent(), 0);

  // The derived key reached no log in any form.
  const std::vector<std::string> forms{key, Hex(key, false), Hex(key, true), Base64(key)};
  int files = 0;
  for (const auto& dir : {box.D() / "log", box.Root() / "logs"}) {
    for (const auto& f : fs::recursive_directory_iterator(dir)) {
      if (!f.is_regular_file()) continue;
      ++files;
      const std::string text = fakes::ReadText(f.path());
      for (const auto& s : forms) EXPECT_FALSE(Contains(text, s)) << f.path() << " holds the derived device key";
    }
  }
  EXPECT_GE(files, 3);
}

TEST(Wiring, PeriodicSyncReappliesTheDirectoryAndAdoptsANewLocalAccount) {
  Sandbox box;
  box.AddLocalAccount("alice", 1000, "alice (local)", "users");
  box.StartCloud({kAlice, kBob});
  box.Enroll();
  fakes::WriteText(box.D() / "2way_sync_period", "5");
  box.StartAgent();
  Approve(box, box.Device());
  // The sync after connecting adopts alice; nothing else will ask the cloud again.
  ASSERT_TRUE(WaitFor([&] { return Contains(box.AccountLine("passwd", "alice"), "Alice Archer"); })) << box.AgentLog();
  EXPECT_TRUE(Contains(box.AgentLog(), R"(msg="Sync period: 5s")")) << box.AgentLog();

  // A full name edited by hand is put back from the stored directory record by a later run.
  const size_t before = Count(box.AgentLog(), "Sync locally = true");
  auto edit = box.Run({"/usr/sbin/usermod", "--prefix", (box.Root() / "accounts").string(), "-c", "edited by hand",
                       "alice"});
  ASSERT_EQ(edit.rc, 0) << edit.out;
  ASSERT_TRUE(WaitFor([&] {
    return Contains(box.AccountLine("passwd", "alice"), "Alice Archer") &&
           Count(box.AgentLog(), "Sync locally = true") > before;
  })) << box.AgentLog();

  // A new local account makes the next periodic sync ask the cloud about everyone: the new
  // account is adopted and alice's full name, changed in the directory without any
  // notification, arrives too.
  auto renamed = box.Admin({"set-user", "--user", "alice", "--full-name", "Alice Archer-Ó'Brien"});
  ASSERT_EQ(renamed.rc, 0) << renamed.out;
  box.AddLocalAccount("bob.o-neill", 1001, "bob (local)", "users");
  EXPECT_TRUE(WaitFor([&] { return Contains(box.AccountLine("passwd", "bob.o-neill"), kBob.fullName); }))
      << box.AccountLine("passwd", "bob.o-neill") << box.AgentLog();
  EXPECT_TRUE(WaitFor([&] { return Contains(box.AccountLine("passwd", "alice"), "Alice Archer-Ó'Brien"); }))
      << box.AccountLine("passwd", "alice");
  EXPECT_TRUE(Contains(box.AgentLog(), "user 'bob.o-neill' is a new user, sync remotely")) << box.AgentLog();
}

TEST(Wiring, DataFolderOfAnOlderConfigVersionIsMigratedAtStart) {
  Sandbox box;
  box.StartCloud({kAlice});
  box.Enroll();
  // Version 1: the device key in "key2", the signing key in clear, no "file_protection".
  const fs::path d = box.D();
  const std::string deviceKey = fakes::ReadText(d / "k2");
  ASSERT_EQ(deviceKey.size(), 32u);
  const std::string sealed = fakes::ReadText(d / "private.key");
  auto opened = crypto::Decrypt(crypto::AsBytes(sealed), crypto::AsBytes(deviceKey));
  ASSERT_TRUE(opened) << opened.error().Message();
  const std::string signingKey(opened->begin(), opened->end());
  ASSERT_GT(signingKey.size(), 1000u);
  fakes::WriteText(d / "private.key", signingKey);
  fs::permissions(d / "private.key", fs::perms::owner_read | fs::perms::owner_write);
  fs::rename(d / "k2", d / "key2");
  fs::remove(d / "file_protection");
  fakes::WriteText(d / "config_version", "1");

  box.StartAgent();
  Approve(box, box.Device());
  EXPECT_EQ(fakes::ReadText(d / "config_version"), "4");
  EXPECT_FALSE(fs::exists(d / "key2"));
  EXPECT_TRUE(fakes::ReadText(d / "k2") == deviceKey) << "k2 does not hold the key that was in key2";
  const std::string migrated = fakes::ReadText(d / "private.key");
  EXPECT_EQ(migrated.find(signingKey), std::string::npos) << "private.key still in clear";
  auto reopened = crypto::Decrypt(crypto::AsBytes(migrated), crypto::AsBytes(deviceKey));
  ASSERT_TRUE(reopened) << reopened.error().Message();
  EXPECT_TRUE(std::string(reopened->begin(), reopened->end()) == signingKey) << "private.key holds another key";
  // A sandbox folder carries no file-system encryption.
  EXPECT_EQ(fakes::ReadText(d / "file_protection"), "agent");
  EXPECT_TRUE(Contains(box.AgentLog(), "Update ConfigUpdater success from 1 to 4")) << box.AgentLog();

  auto ok = box.SignIn("alice", kAlice.password);
  EXPECT_EQ(ok.rc, 0) << ok.out << box.AgentLog();
  EXPECT_EQ(box.StopAgent(), 0);
}

TEST(Wiring, GroupChangeFromTheCloudSyncsEveryUser) {
  Sandbox box;
  box.AddLocalAccount("alice", 1000, "alice (local)", "users");
  box.AddLocalAccount("bob.o-neill", 1001, "bob (local)", "users");
  box.StartApproved({kAlice, kBob});
  ASSERT_TRUE(WaitFor([&] {
    return Contains(box.AccountLine("passwd", "alice"), "Alice Archer") &&
           Contains(box.AccountLine("passwd", "bob.o-neill"), kBob.fullName);
  })) << box.AgentLog();

  // Changed in the directory without a user event; the group change alone brings them in.
  ASSERT_EQ(box.Admin({"set-user", "--user", "alice", "--full-name", "Alice Archer-Ó'Brien"}).rc, 0);
  ASSERT_EQ(box.Admin({"set-user", "--user", "bob.o-neill", "--privilege", "administrator"}).rc, 0);
  auto r = box.Admin({"group-changed", "--device", box.Device(), "--event", "memberAdded", "--meta", "sudoers"});
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(WaitFor([&] { return Contains(box.AccountLine("passwd", "alice"), "Alice Archer-Ó'Brien"); }))
      << box.AccountLine("passwd", "alice") << box.AgentLog();
  EXPECT_TRUE(WaitFor([&] {
    const std::string sudo = box.AccountLine("group", "sudo");
    return Contains(sudo, ":bob.o-neill") || Contains(sudo, ",bob.o-neill");
  })) << box.AccountLine("group", "sudo") << box.AgentLog();
}

}  // namespace
