// Sign-ins from the local records, while the directory is silent, under the offline settings:
// the age of the last sign-in the directory confirmed, and a lock after wrong passwords in a
// row, on a clock the test moves and across restarts of the agent.
#include "ipc/offline_policy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "signin_support.hpp"

namespace {

using namespace std::chrono_literals;
using ipc_test::PipeClient;
using ipc_test::RunSignIn;

// Signs one user in again and again, with the directory answering or silent, while the test moves
// the policy's clock. The user's record is stored locally and marked ready, so an offline refusal
// comes from the policy or the password and not from a missing record.
class OfflinePolicySignIn : public ipc_test::SignInTest {
 protected:
  void SetUp() override {
    SignInTest::SetUp();
    dave_ = ipc_test::DirectoryUser("u-1003-dave", "Dave Ó Briain-Ng", "pw dave");
    StoreLocally(dave_);
    utils::Flags().Set({utils::VerifierDbReady});
    Restart();
  }
  // The agent's memory is lost; only the random-key database, reopened, remembers.
  void Restart() {
    // The old policy goes first, then the database is closed and opened again, and only then is a
    // new policy made. What the new one knows can only have come from the database.
    scoped_.reset();
    db::RandomDb().Close();
    OpenRandomDb();
    scoped_ = std::make_unique<ipc::ScopedOfflinePolicy>(std::make_shared<ipc::OfflinePolicy>(
        [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load())); }));
  }
  // An empty value removes the file, which leaves the setting unset; that is not the same as "0".
  void Set(const std::string& key, const std::string& value) {
    if (value.empty()) {
      std::filesystem::remove(data_.path() / key);
    } else {
      fakes::WriteText(data_.path() / key, value);
    }
  }
  // 0 when signed in, else the refusal's code: at the first step, or at the proof.
  ipc_test::Json Attempt(bool online, bool right) {
    // Online means that the fake directory knows the user. Without the record it stays silent, and
    // the agent turns to the local one.
    if (online) {
      broker_->Add(dave_);
    } else {
      broker_->Remove(dave_.Username);
    }
    PipeClient c(Path());
    auto r = RunSignIn(c, "DAVE Ó Briain-Ng", right ? "pw dave" : "pw steve");
    if (r.key) return 0;
    // An expired or locked account is refused at the first step, before the password matters; a
    // wrong password shows only at the proof.
    if (r.auth["success"] != true) return r.auth["error"];
    return r.challenge["error"];
  }

  db::UserCtx dave_;
  // Seconds since the epoch; only the distances between steps matter. Atomic, because the test
  // moves it while the agent may read it from another thread.
  std::atomic<long long> now_{1'800'000'000};
  std::unique_ptr<ipc::ScopedOfflinePolicy> scoped_;
};

TEST_F(OfflinePolicySignIn, AgeOfTheLastOnlineSignInAndWrongPasswordsInARowLimitLocalSignIns) {
  using ipc_test::ErrorOf;
  const auto expired = ErrorOf(6, "offline credentials expired");
  const auto locked = ErrorOf(12, "too many failed offline sign-ins");
  const auto wrong = ErrorOf(3, "challenge failed");
  enum Do { kOffline, kOfflineWrong, kOnline, kOnlineWrong, kRestart };
  struct Step {
    const char* what;
    std::chrono::seconds advance;
    Do action;
    ipc_test::Json want;
  };
  // Age: 6 days after the online sign-in is within the limit of 7, and 2 more make 8, too old,
  // although an offline sign-in succeeded in between. Lock: the third wrong password starts 10
  // minutes; after 9 minutes it still holds, and 61 seconds later 601 have passed. The tries
  // refused meanwhile did not prolong it.
  const std::vector<Step> steps = {
      {"never signed in online: no online time to count from", 0s, kOffline, expired},
      {"online sign-in", 0s, kOnline, 0},
      {"offline within the limit", std::chrono::hours(24 * 6), kOffline, 0},
      {"offline beyond the limit", std::chrono::hours(24 * 2), kOffline, expired},
      {"a wrong online password does not renew it", 0s, kOnlineWrong, wrong},
      {"still beyond", 0s, kOffline, expired},
      {"online again renews it", 0s, kOnline, 0},
      {"first wrong offline", 0s, kOfflineWrong, wrong},
      {"second wrong offline", 0s, kOfflineWrong, wrong},
      {"restart", 0s, kRestart, 0},
      {"third wrong offline reaches the limit", 0s, kOfflineWrong, wrong},
      {"locked, right password or not", 0s, kOffline, locked},
      {"locked while the delay runs", 9min, kOffline, locked},
      {"restart while locked", 0s, kRestart, 0},
      {"still locked after the restart", 0s, kOfflineWrong, locked},
      {"the delay ran out", 61s, kOffline, 0},
      {"a right offline password ends the run", 0s, kOfflineWrong, wrong},
      {"", 0s, kOfflineWrong, wrong},
      {"", 0s, kOffline, 0},
      {"a fresh run", 0s, kOfflineWrong, wrong},
      {"", 0s, kOfflineWrong, wrong},
      {"", 0s, kOfflineWrong, wrong},
      {"locked again", 0s, kOffline, locked},
      {"a right online password", 0s, kOnline, 0},
      {"clears the lock", 0s, kOffline, 0},
  };
  Set("offline_credentials_expiration", "7");
  Set("offline_failed_login_attempts", "3");
  Set("offline_failed_login_delay", "10");
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + ": " + s.what);
    now_ += s.advance.count();
    switch (s.action) {
      // The expected value of a restart step is not looked at.
      case kRestart: Restart(); break;
      case kOffline: EXPECT_EQ(Attempt(false, true), s.want); break;
      case kOfflineWrong: EXPECT_EQ(Attempt(false, false), s.want); break;
      case kOnline: EXPECT_EQ(Attempt(true, true), s.want); break;
      case kOnlineWrong: EXPECT_EQ(Attempt(true, false), s.want); break;
    }
  }
  EXPECT_TRUE(log_.Contains("too many failed offline sign-ins"));

  // The settings are read at every sign-in; 0 means no limit.
  Set("offline_credentials_expiration", "0");
  Set("offline_failed_login_attempts", "0");
  // 400 days, far beyond the 7 allowed before.
  now_ += 400LL * 24 * 3600;
  EXPECT_EQ(Attempt(false, true), 0) << "no age limit";
  // Six in a row, twice the number that locked the account before.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Attempt(false, false), wrong) << "no lock, attempt " << i;
  EXPECT_EQ(Attempt(false, true), 0);
  // Unset, they are off too; the delay defaults to five minutes.
  Set("offline_credentials_expiration", "");
  Set("offline_failed_login_attempts", "1");
  Set("offline_failed_login_delay", "");
  // With a limit of 1 the first wrong password is still answered as wrong; the lock it sets shows
  // at the next attempt.
  EXPECT_EQ(Attempt(false, false), wrong);
  EXPECT_EQ(Attempt(false, true), locked);
  now_ += 299;
  EXPECT_EQ(Attempt(false, true), locked);
  // At exactly 300 seconds the lock is over; at 299 it still held.
  now_ += 1;
  EXPECT_EQ(Attempt(false, true), 0);
}

}  // namespace
