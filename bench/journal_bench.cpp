// The activity journal: caching records and uploading a large cache, against the same
// inserts and deletes done in one transaction each.
#include <stdlib.h>

#include <filesystem>

#include "activity/journal.hpp"
#include "activity/uploader.hpp"
#include "db/activity_db.hpp"
#include "fakes/fake_conversation.hpp"
#include "report.hpp"
#include "websocket/conversation.hpp"

namespace {

// The row title in main spells out 10,000 as text, so the two have to be changed together.
constexpr int kUploadRecords = 10000;


// The folder is created on the first call and the same path is returned from then on; main removes
// it after the last case.
std::filesystem::path Folder() {
  static const std::filesystem::path dir = [] {
    char tmpl[] = "/tmp/orbix-bench-XXXXXX";
    return std::filesystem::path(mkdtemp(tmpl));
  }();
  return dir;
}

// Each case calls this before its loop, so opening the database is never timed. If the opening
// throws, the static stays unset and a later call tries again.
db::activityDb& Db() {
  static const bool opened = [] {
    bench::Must(db::ActivityDb().InitWithPath((Folder() / "activity.db").string()), "open the activity database");
    return true;
  }();
  (void)opened;
  return db::ActivityDb();
}

// Only the second display argument depends on i, so records differ in content but hardly in size.
// No ID is set here; AllIds reads the IDs back from the database.
db::ActivityCtx Record(int i) {
  db::ActivityCtx r;
  r.Level = 0;
  r.LogTime = std::chrono::system_clock::now();
  r.Actor = "alice";
  r.Event = "user_login_succeeded";
  r.DisplayArgs = std::vector<std::string>{"alice", "PC-" + std::to_string(i)};
  return r;
}

std::vector<std::uint64_t> AllIds() {
  std::vector<std::uint64_t> ids;
  // The limit of 1,073,741,824 stands for "everything". Must returns the list by value, so it
  // lives until the loop ends.
  for (const auto& r : bench::Must(Db().ListActivityCache(1 << 30), "list the cache")) ids.push_back(r.ID);
  return ids;
}

// Cases share one database, and BM_InsertDeleteFloor deletes whatever it lists. Rows left behind
// by an earlier case would be charged to it.
void Clear() {
  auto ids = AllIds();
  bench::Must(Db().DeleteActivityCache(ids), "delete the cache");
}

void BM_AddToCache(benchmark::State& state) {
  Db();
  int i = 0;
  for (auto _ : state) activity::AddToCache(Record(i++));
  // kIsRate divides the count by the measured time, which turns iterations into records per
  // second.
  state.counters["per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  Clear();
}
BENCHMARK(BM_AddToCache)->Unit(benchmark::kMicrosecond);

std::vector<db::ActivityCtx> Records() {
  std::vector<db::ActivityCtx> v;
  for (int i = 0; i < kUploadRecords; ++i) v.push_back(Record(i));
  return v;
}

// The cache filled in one transaction, then sent in batches of 100 and deleted batch by batch.
void BM_Upload10k(benchmark::State& state) {
  Db();
  websocket::ScopedConversation cloud(std::make_shared<fakes::FakeConversation>());
  // The records are built once, outside the timed loop, so the upload and its floor measure
  // database work and sending, not the making of strings.
  const auto records = Records();
  for (auto _ : state) {
    bench::Must(Db().InsertActivityCache(records), "fill the cache");
    // Progress depends on uploadBatch removing what it sent, since each round lists from the cache
    // again. With 10,000 records and batches of 100 that is 100 full rounds, then an empty listing
    // that ends the loop.
    for (;;) {
      auto batch = Db().ListActivityCache(activity::kUploadBatchSize);
      if (!batch || batch->empty()) break;
      activity::uploadBatch(*batch);
    }
  }
}
BENCHMARK(BM_Upload10k)->Unit(benchmark::kMillisecond);

// The same rows inserted in one transaction and deleted in one.
void BM_InsertDeleteFloor(benchmark::State& state) {
  Db();
  const auto records = Records();
  for (auto _ : state) {
    bench::Must(Db().InsertActivityCache(records), "fill the cache");
    // The inserted records do not carry their IDs, so they have to be listed before the delete.
    // That listing is part of the floor's time.
    auto ids = AllIds();
    bench::Must(Db().DeleteActivityCache(ids), "delete the cache");
  }
}
BENCHMARK(BM_InsertDeleteFloor)->Unit(benchmark::kMillisecond);

// One row inserted in its own transaction, as AddToCache does.
void BM_SingleInsertFloor(benchmark::State& state) {
  Db();
  int i = 0;
  for (auto _ : state) {
    // The record is built inside the loop, as in BM_AddToCache, so both sides of the ratio pay for
    // it.
    const db::ActivityCtx r[1] = {Record(i++)};
    bench::Must(Db().InsertActivityCache(r), "insert one record");
  }
  Clear();
}
BENCHMARK(BM_SingleInsertFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  int rc = bench::Main(argc, argv, [](const bench::Results& r) {
    // The lookup is by exact name, which works because these cases set no iteration count, minimum
    // time or manual timing. Any of those would add a suffix to the name, and at() would throw.
    const double add = r.at("BM_AddToCache").nsPerIteration, one = r.at("BM_SingleInsertFloor").nsPerIteration;
    const double up = r.at("BM_Upload10k").nsPerIteration, floor = r.at("BM_InsertDeleteFloor").nsPerIteration;
    // Rates are shown, but the ratio divides times: 50,000 ns against 40,000 ns reads 20000/s
    // against 25000/s with a ratio of 1.25, so above 1 means slower than the floor.
    return std::vector<bench::Row>{
        {"journal AddToCache", fmt::format("{:.0f}/s", 1e9 / add), fmt::format("{:.0f}/s single insert", 1e9 / one),
         add / one, "reported"},
        {"journal upload of 10,000 cached records", fmt::format("{:.0f} ms", up / 1e6),
         fmt::format("{:.0f} ms one-transaction insert+delete", floor / 1e6), up / floor, "reported"},
    };
  });
  // The database is reset before its folder is deleted, and the exit code is held until both are
  // done.
  db::ActivityDb().ResetForTest();
  std::filesystem::remove_all(Folder());
  return rc;
}
