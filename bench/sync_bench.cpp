// Applying a directory answer of 1,000 users with real databases: on the Linux account
// platform over an accounts root whose 1,000 local accounts the answer adopts (the first answer,
// then the same answer again), on the fake account platform, and against writing the same rows
// with the databases' batch statements. The account tools started and the write transactions
// are counted.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include "activity/journal.hpp"
#include "crypto/protector.hpp"
#include "db/databases.hpp"
#include "fakes/fake_accounts.hpp"
#include "handler/sync_service.hpp"
#include "platform/linux/accounts_linux.hpp"
#include "login_manager/login_manager.hpp"
#include "protocol/records.hpp"
#include "fakes/fake_conversation.hpp"
#include "report.hpp"
#include "user/user.hpp"
#include "websocket/conversation.hpp"

namespace {

// Sizes the answer, the local accounts and the per-user division alike. The row labels in main
// spell out 1,000 as text, so they have to change together with this number.
constexpr int kUsers = 1000;


// Ignores Done and fails every Request at once without using the given duration, so no measured
// time goes into waiting for a sign-in.
class NoBroker final : public login_manager::ILoginManager {
 public:
  void Done(const db::UserCtx&, bool) override {}
  core::Result<db::UserCtx> Request(std::string_view, std::chrono::nanoseconds) override {
    return core::Fail(core::kLoginRequestTimeout);
  }
};

// Parent folders come first because an ofstream does not create them. An existing file is
// truncated, which lets WriteAccountsRoot replace the files of the previous round, and the
// temporary stream closes before the function returns.
void Write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A data folder, accounts root and host name under one temporary folder, the three
// databases open.
struct Sandbox {
  std::filesystem::path root;
  // The destructor body runs before members are destroyed, so this key still exists while the
  // databases opened with it are reset.
  std::unique_ptr<crypto::Protector> key = crypto::NewProtector();
  Sandbox() {
    // mkdtemp fills in the X characters in place, so it needs a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/orbix-bench-XXXXXX";
    root = mkdtemp(tmpl);
    Write(root / "accounts/etc/passwd", "velkornaccount:x:4242:4242::/nonexistent:/bin/false\n");
    Write(root / "accounts/etc/group", "velkornaccount:x:4242:\n");
    Write(root / "proc/sys/kernel/hostname", "PC-1\n");
    // The environment belongs to the whole process. The final 1 makes each new Sandbox overwrite
    // the paths left by the one before it.
    setenv("ORBIX_ACCOUNTS_ROOT", (root / "accounts").c_str(), 1);
    setenv("ORBIX_PROCFS_ROOT", (root / "proc").c_str(), 1);
    setenv("PROGRAMDATA", (root / "programdata").c_str(), 1);
    std::filesystem::create_directories(root / "programdata/Brennock/OrbixIdentityAgent");
    std::vector<std::uint8_t> bytes(32, 0x42);
    // The key has to be set before the protector is handed to the verifier database below.
    bench::Must(key->Set(bytes), "database key");
    std::filesystem::create_directories(root / "data");
    bench::Must(db::VerifierDb().InitWithPath(*key, (root / "data/verifier.db").string()), "open the verifier database");
    bench::Must(db::RandomDb().InitWithPath((root / "random.db").string()), "open the random-key database");
    bench::Must(db::ActivityDb().InitWithPath((root / "activity.db").string()), "open the activity database");
  }
  // The databases are shared by the whole process, so they are reset before their files are
  // removed, and the next Sandbox can open them under its own folder.
  ~Sandbox() {
    db::ResetDatabasesForTest();
    std::filesystem::remove_all(root);
  }
  // Rows of the verifier database go in one call, those of the random-key database user by user.
  // The activity database is left as it is. Callers pause the timer around this.
  static void Empty() {
    bench::Must(db::VerifierDb().DeleteAll(), "empty the verifier database");
    for (const auto& u : bench::Must(db::RandomDb().ListUsers(), "list users")) {
      bench::Must(db::RandomDb().DeleteUser(u), "delete a user");
    }
  }
};

// The result depends on i alone, so repeated answers are identical. The user name must match the
// accounts made by WriteAccountsRoot and BM_ApplyUserAnswer, or there would be nothing to adopt.
// Every tenth user, starting with user0, is an administrator: 100 of 1,000.
protocol::UserInfo Info(int i) {
  protocol::UserInfo u;
  u.UserID = "u-" + std::to_string(i);
  u.Username = "user" + std::to_string(i);
  u.DisplayName = "User " + std::to_string(i);
  u.HashType = "pbkdf2-sha256";
  u.HashMeta = "100000";
  u.SrpVerifier = std::string(512, 'a');
  u.SrpSalt = std::string(32, 'b');
  u.UserStatus = "Active";
  u.Privilege = i % 10 == 0 ? "administrator" : "general";
  u.Version = 1;
  return u;
}

protocol::UserInfos Answer() {
  protocol::UserInfos a;
  a.IDType = "ID";
  // Users is optional and has to hold a list before push_back can reach it.
  a.Users.emplace();
  for (int i = 0; i < kUsers; ++i) a.Users->push_back(Info(i));
  return a;
}

// The account files of a machine with kUsers local accounts as an administrator made them: ids
// from 1000, primary group staff, the name as the comment, no other group, no expiry date.
void WriteAccountsRoot(const std::filesystem::path& etc) {
  std::string passwd = "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n";
  std::string shadow = "root:*:19000:0:99999:7:::\ndaemon:*:19000:0:99999:7:::\n";
  for (int i = 0; i < kUsers; ++i) {
    const std::string name = "user" + std::to_string(i);
    // For i = 7 this gives "user7:x:1007:50:user7:/home/user7:/bin/sh". The comment field "user7"
    // differs from the answer's "User 7", so the first answer has a full name to change. The
    // highest id, 1999, stays inside the range in login.defs.
    passwd += fmt::format("{}:x:{}:50:{}:/home/{}:/bin/sh\n", name, 1000 + i, name, name);
    shadow += name + ":!:19000:0:99999:7:::\n";
  }
  passwd += "velkornaccount:x:998:998::/nonexistent:/usr/sbin/nologin\n";
  Write(etc / "passwd", passwd);
  Write(etc / "shadow", shadow);
  // No group lists a member, so administrators and general users start out alike.
  Write(etc / "group", "root:x:0:\ndaemon:x:1:\nstaff:x:50:\nsudo:x:27:\nusers:x:100:\nvelkornaccount:x:998:\n");
  Write(etc / "gshadow", "root:*::\ndaemon:*::\nstaff:*::\nsudo:*::\nusers:*::\nvelkornaccount:!::\n");
  Write(etc / "login.defs", "UID_MIN 1000\nUID_MAX 60000\n");
  std::filesystem::permissions(etc / "shadow", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::permissions(etc / "gshadow", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Counts what one run of the sync started and wrote.
struct Counts {
  // Both counters are running totals of the process. Constructing a Counts takes the snapshot, so
  // it belongs after any set-up that starts tools or writes rows.
  std::uint64_t tools = platform::ToolRunsStarted();
  std::uint64_t writes = db::WriteTransactions();
  void Report(benchmark::State& state, double answers) const {
    state.counters["tools_per_answer"] = static_cast<double>(platform::ToolRunsStarted() - tools) / answers;
    state.counters["writes_per_answer"] = static_cast<double>(db::WriteTransactions() - writes) / answers;
  }
};

void PerUser(benchmark::State& state) {
  // Rate plus invert yields time divided by users, in seconds: 1,000 users in 0.05 s give 0.00005,
  // which is 50 us. The library uses CPU time here, as no benchmark asks for real time.
  state.counters["us_per_user"] = benchmark::Counter(static_cast<double>(state.iterations()) * kUsers,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The Linux account platform (the process's own binding, over ORBIX_ACCOUNTS_ROOT): the first
// answer adopts every account (full name, group).
void BM_LinuxFirstAnswer(benchmark::State& state) {
  Sandbox box;
  websocket::ScopedConversation cloud(std::make_shared<fakes::FakeConversation>());
  login_manager::ScopedLoginManager broker(std::make_shared<NoBroker>());
  user::ResetForTest();
  const auto answer = Answer();
  std::uint64_t tools = 0, writes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Sandbox::Empty();
    WriteAccountsRoot(box.root / "accounts/etc");
    // Taken after Empty, whose deletions would otherwise count as writes of the sync.
    Counts before;
    state.ResumeTiming();
    handler::syncUsers({}, answer);
    state.PauseTiming();
    // Differences are summed per iteration instead of using Report, which would include the set-up
    // between iterations.
    tools += platform::ToolRunsStarted() - before.tools;
    writes += db::WriteTransactions() - before.writes;
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["tools_per_answer"] = static_cast<double>(tools) / n;
  state.counters["writes_per_answer"] = static_cast<double>(writes) / n;
  PerUser(state);
  user::ResetForTest();
}
BENCHMARK(BM_LinuxFirstAnswer)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same answer again: every row and account already is what it says.
void BM_LinuxSameAnswerAgain(benchmark::State& state) {
  Sandbox box;
  websocket::ScopedConversation cloud(std::make_shared<fakes::FakeConversation>());
  login_manager::ScopedLoginManager broker(std::make_shared<NoBroker>());
  user::ResetForTest();
  const auto answer = Answer();
  WriteAccountsRoot(box.root / "accounts/etc");
  // This untimed first sync brings rows and accounts to the answer's state. The stored rows are
  // read only afterwards, and the counters start last.
  handler::syncUsers({}, answer);
  const auto stored = bench::Must(db::VerifierDb().ListUsers(), "list users");
  Counts before;
  // The list is not read again between iterations, which fits as long as the same answer writes
  // nothing; main checks that.
  for (auto _ : state) handler::syncUsers(stored, answer);
  before.Report(state, static_cast<double>(state.iterations()));
  PerUser(state);
  user::ResetForTest();
}
BENCHMARK(BM_LinuxSameAnswerAgain)->Iterations(3)->Unit(benchmark::kMillisecond);

// Every user has a local account that the answer adopts. Rows and accounts start afresh in every
// iteration, so each one does the first sync's work.
void BM_ApplyUserAnswer(benchmark::State& state) {
  Sandbox box;
  // Optional, so that each iteration can drop the old fake accounts and start with new ones.
  std::optional<fakes::ScopedFakeUsers> users;
  websocket::ScopedConversation cloud(std::make_shared<fakes::FakeConversation>());
  login_manager::ScopedLoginManager broker(std::make_shared<NoBroker>());
  const auto answer = Answer();
  for (auto _ : state) {
    state.PauseTiming();
    Sandbox::Empty();
    users.reset();
    users.emplace();
    for (int i = 0; i < kUsers; ++i) users->accounts().AddAccount("user" + std::to_string(i));
    state.ResumeTiming();
    handler::syncUsers({}, answer);
  }
  PerUser(state);
}
BENCHMARK(BM_ApplyUserAnswer)->Unit(benchmark::kMillisecond);

// The same rows written with one batch insert into each database.
void BM_BatchInsertFloor(benchmark::State& state) {
  Sandbox box;
  std::vector<db::UserCtx> rows;
  std::vector<db::RandomDbUserCtx> randomRows;
  const auto answer = Answer();
  // Rows are converted once, before timing, so the floor holds only the two inserts.
  for (const auto& info : *answer.Users) {
    rows.push_back(user::ToUserCtx(info));
    randomRows.push_back({info.UserID, info.Username, info.DisplayName, false, info.HashType, info.HashMeta, 0});
  }
  for (auto _ : state) {
    state.PauseTiming();
    Sandbox::Empty();
    state.ResumeTiming();
    bench::Must(db::VerifierDb().Insert(rows), "batch insert");
    bench::Must(db::RandomDb().InsertUser(randomRows), "batch insert");
  }
}
BENCHMARK(BM_BatchInsertFloor)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::Main(argc, argv, [](const bench::Results& r) {
    // Matches by prefix because the library appends a suffix to benchmarks with fixed iterations,
    // as in "BM_LinuxFirstAnswer/iterations:1". The returned reference points into r.
    auto find = [&](const std::string& prefix) -> const bench::Result& {
      for (const auto& [name, res] : r) {
        if (name.rfind(prefix, 0) == 0) return res;
      }
      throw std::runtime_error("no result for " + prefix);
    };
    // Nanoseconds per user: a batch of 5,000,000 ns gives 5,000, shown as "5 us".
    const double floor = find("BM_BatchInsertFloor").nsPerIteration / kUsers;
    const std::string floorText = fmt::format("{:.0f} us batch insert", floor / 1e3);
    const auto& first = find("BM_LinuxFirstAnswer");
    const auto& again = find("BM_LinuxSameAnswerAgain");
    const double fake = find("BM_ApplyUserAnswer").nsPerIteration / kUsers;
    // These are microseconds, so the rows multiply by 1e3 before dividing by floor: 80 us against
    // 5,000 ns is a ratio of 16.
    const double firstUs = first.nsPerIteration / kUsers / 1e3, againUs = again.nsPerIteration / kUsers / 1e3;
    const double againTools = again.Counter("tools_per_answer"), againWrites = again.Counter("writes_per_answer");
    // Only the tool and write row for the repeated answer carries a target. It compares the
    // unrounded counters, so one write in three iterations prints as 0 but still misses it.
    return std::vector<bench::Row>{
        {"Linux accounts: first 1,000-user answer, per user", fmt::format("{:.0f} us", firstUs), floorText,
         firstUs * 1e3 / floor},
        {"  account tools started / write transactions, first answer",
         fmt::format("{:.0f} / {:.0f}", first.Counter("tools_per_answer"), first.Counter("writes_per_answer")), "-",
         0},
        {"Linux accounts: the same answer again, per user", fmt::format("{:.1f} us", againUs), floorText,
         againUs * 1e3 / floor},
        {"  account tools started / write transactions, same answer again",
         fmt::format("{:.0f} / {:.0f}", againTools, againWrites), "-", 0, "0 / 0",
         againTools == 0 && againWrites == 0},
        {"fake accounts: a 1,000-user answer, per user", fmt::format("{:.0f} us", fake / 1e3), floorText,
         fake / floor},
    };
  });
}
