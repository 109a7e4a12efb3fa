// Applying a directory answer of 1,000 users on the fake account platform with real
// databases, against writing the same rows with the databases' batch statements.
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
#include "login_manager/login_manager.hpp"
#include "protocol/records.hpp"
#include "fakes/fake_conversation.hpp"
#include "report.hpp"
#include "user/user.hpp"
#include "websocket/conversation.hpp"

namespace {

constexpr int kUsers = 1000;


class NoBroker final : public login_manager::ILoginManager {
 public:
  void Done(const db::UserCtx&, bool) override {}
  core::Result<db::UserCtx> Request(std::string_view, std::chrono::nanoseconds) override {
    return core::Fail(core::kLoginRequestTimeout);
  }
};

void Write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A data folder, accounts root and host name under one temporary folder, the three
// databases open.
struct Sandbox {
  std::filesystem::path root;
  std::unique_ptr<crypto::Protector> key = crypto::NewProtector();
  Sandbox() {
    char tmpl[] = "/tmp/orbix-bench-XXXXXX";
    root = mkdtemp(tmpl);
    Write(root / "accounts/etc/passwd", "velkornaccount:x:4242:4242::/nonexistent:/bin/false\n");
    Write(root / "accounts/etc/group", "velkornaccount:x:4242:\n");
    Write(root / "proc/sys/kernel/hostname", "PC-1\n");
    setenv("ORBIX_ACCOUNTS_ROOT", (root / "accounts").c_str(), 1);
    setenv("ORBIX_PROCFS_ROOT", (root / "proc").c_str(), 1);
    std::vector<std::uint8_t> bytes(32, 0x42);
    bench::Must(key->Set(bytes), "database key");
    std::filesystem::create_directories(root / "data");
    bench::Must(db::VerifierDb().InitWithPath(*key, (root / "data/verifier.db").string()), "open the verifier database");
    bench::Must(db::RandomDb().InitWithPath((root / "random.db").string()), "open the random-key database");
    bench::Must(db::ActivityDb().InitWithPath((root / "activity.db").string()), "open the activity database");
  }
  ~Sandbox() {
    db::ResetDatabasesForTest();
    std::filesystem::remove_all(root);
  }
  static void Empty() {
    bench::Must(db::VerifierDb().DeleteAll(), "empty the verifier database");
    for (const auto& u : bench::Must(db::RandomDb().ListUsers(), "list users")) {
      bench::Must(db::RandomDb().DeleteUser(u), "delete a user");
    }
  }
};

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
  a.Users.emplace();
  for (int i = 0; i < kUsers; ++i) a.Users->push_back(Info(i));
  return a;
}

// Every user has a local account that the answer adopts. Rows and accounts start afresh in every
// iteration, so each one does the first sync's work.
void BM_ApplyUserAnswer(benchmark::State& state) {
  Sandbox box;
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
  state.counters["us_per_user"] = benchmark::Counter(static_cast<double>(state.iterations()) * kUsers,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ApplyUserAnswer)->Unit(benchmark::kMillisecond);

// The same rows written with one batch insert into each database.
void BM_BatchInsertFloor(benchmark::State& state) {
  Sandbox box;
  std::vector<db::UserCtx> rows;
  std::vector<db::RandomDbUserCtx> randomRows;
  const auto answer = Answer();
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
    const double ours = r.at("BM_ApplyUserAnswer").nsPerIteration / kUsers;
    const double floor = r.at("BM_BatchInsertFloor").nsPerIteration / kUsers;
    return std::vector<bench::Row>{{"apply a 1,000-user answer, per user", fmt::format("{:.0f} us", ours / 1e3),
                                    fmt::format("{:.0f} us batch insert", floor / 1e3), ours / floor, "reported"}};
  });
}
