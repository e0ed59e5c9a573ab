/*
 * Checks how a session lives on a manual clock: when idle time ends it, what renews it, what it
 * keeps for its client, and how it bears use from several threads. Time moves only when a test
 * advances it, so limits are checked to the millisecond. The expiry tests step through
 * AdvanceAndSettle, which lets the scheduler run the checks now due before the session is read.
 * Expiry shows in two places, the status read and the scheduled check, and the steps are chosen to
 * keep them apart.
 */
#include "SessionTestSupport.h"

#include <atomic>
#include <thread>

namespace server {
namespace {

using namespace std::chrono_literals;
using Status = TDSSessionStatus;

using SessionTest = SessionManagerFixture;

TEST_F(SessionTest, NewSessionIsActiveAndStampedWithTheClock) {
  // Only the address of this local matters: the session must hand back the same pointer.
  const int creator = 0;
  auto session = FManager.CreateSessionOf<TDSRESTSession>("alice", &creator);

  EXPECT_EQ(session->Status(), Status::Active);
  EXPECT_TRUE(session->IsValid());
  EXPECT_EQ(session->UserName(), "alice");
  EXPECT_EQ(session->Creator(), &creator);
  EXPECT_EQ(session->StartTime(), FClock->Now());
  EXPECT_EQ(session->LastActivity(), FClock->TickCount());
  EXPECT_EQ(session->Duration(), 0);
  EXPECT_EQ(session->AuthManager(), nullptr);
}

// Each row: a session with a 1000 ms duration, idle for Idle ms, then read.
struct TExpiryCase {
  // Becomes the suffix of the test's name, so GoogleTest needs it unique and made of letters,
  // digits or underscores.
  const char* Name;
  std::int64_t Idle;
  Status Expected;
  // Milliseconds left, never negative: 400 idle leaves 600, while 1000 and 1999 both give 0. Zero
  // alone therefore does not mean expired.
  std::int32_t ExpiresIn;
};

class SessionExpiryTest : public SessionManagerFixture,
                          public ::testing::WithParamInterface<TExpiryCase> {};

TEST_P(SessionExpiryTest, StatusFollowsTheIdleTime) {
  const TExpiryCase& row = GetParam();
  auto session = NewSession(1000);
  // The first check (due at 1000) finds the session not idle beyond its duration and
  // moves on to 2000, so between 1000 and 2000 only the status read sees the expiry.
  AdvanceAndSettle(std::chrono::milliseconds(std::min<std::int64_t>(row.Idle, 1000)));
  // The time past the limit is a second step. For Idle 1001 the clock stops at 1000, the check due
  // there runs, and then 1 ms follows. A single jump would let that check meet an expired session,
  // and the lookup below could fail.
  if (row.Idle > 1000)
    AdvanceAndSettle(std::chrono::milliseconds(row.Idle - 1000));

  EXPECT_EQ(session->Status(), row.Expected);
  EXPECT_EQ(session->IsValid(), row.Expected == Status::Active);
  EXPECT_EQ(session->ExpiresIn(), row.ExpiresIn);
  EXPECT_EQ(FManager.GetSession(session->Id()), session) << "only the check removes it";
}

INSTANTIATE_TEST_SUITE_P(Rows, SessionExpiryTest,
                         ::testing::Values(TExpiryCase{"JustCreated", 0, Status::Active, 1000},
                                           TExpiryCase{"HalfWay", 400, Status::Active, 600},
                                           TExpiryCase{"OneMsBefore", 999, Status::Active, 1},
                                           TExpiryCase{"ExactlyAtTheLimit", 1000, Status::Active,
                                                       0},
                                           TExpiryCase{"OneMsAfter", 1001, Status::Expired, 0},
                                           TExpiryCase{"LongAfter", 1999, Status::Expired, 0}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(SessionTest, ExpiredIsFinal) {
  auto session = NewSession(1000);
  AdvanceAndSettle(1000ms);
  AdvanceAndSettle(1ms);
  ASSERT_EQ(session->Status(), Status::Expired);

  EXPECT_FALSE(session->MarkActivity());
  EXPECT_EQ(session->Status(), Status::Expired);
  EXPECT_EQ(session->ExpiresIn(), 0);
  // A longer duration does not revive it either.
  session->SetDuration(5000);
  // The session has been idle for 1001 ms, well within 5000, so a status worked out afresh from
  // the idle time would be Active here.
  EXPECT_EQ(session->Status(), Status::Expired);
  EXPECT_FALSE(session->MarkActivity());
}

TEST_F(SessionTest, WithoutDurationNeverExpires) {
  auto session = NewSession(0);
  // 60 days; the 32-bit millisecond tick wraps after about 49.7.
  AdvanceAndSettle(std::chrono::hours(24 * 60)); // past a wrap of the 32-bit tick
  EXPECT_EQ(session->Status(), Status::Active);
  // Without a duration, 0 means there is no limit to count down to, not that time has run out.
  EXPECT_EQ(session->ExpiresIn(), 0);
  EXPECT_EQ(FManager.Scheduler().PendingCount(), 0u) << "no check without a duration";
}

TEST_F(SessionTest, MarkActivityRenewsTheFullDuration) {
  auto session = NewSession(1000);
  AdvanceAndSettle(700ms);
  ASSERT_TRUE(session->MarkActivity());
  EXPECT_EQ(session->ExpiresIn(), 1000);
  EXPECT_EQ(session->LastActivity(), FClock->TickCount());
  // 1700 ms after creation but exactly 1000 after the activity: the last instant at which the
  // session is still valid.
  AdvanceAndSettle(1000ms);
  EXPECT_TRUE(session->IsValid());
  EXPECT_EQ(session->ExpiresIn(), 0);
}

// Uses its own manager because the clock has to start just short of the wrap.
TEST(SessionTickTest, ElapsedTimeIsTakenModuloTwoToThe32) {
  // The 32-bit tick wraps 300 ms after the session is created.
  auto clock = std::make_shared<TManualSessionClock>((std::uint64_t{1} << 32) - 300);
  TDSSessionManager manager({.Clock = clock});
  auto session = manager.CreateSessionOf<TDSSession>("");
  session->SetDuration(1000);
  ASSERT_GT(session->LastActivity(), 0xFFFF0000u);

  clock->Advance(std::chrono::milliseconds(600));
  ASSERT_LT(clock->TickCount(), session->LastActivity()) << "the tick has wrapped";
  // The tick went from 2^32 - 300 to 300; the difference modulo 2^32 is 600, which leaves 400 of
  // the 1000.
  EXPECT_EQ(session->ExpiresIn(), 400);
  EXPECT_EQ(session->Status(), Status::Active);
  clock->Advance(std::chrono::milliseconds(400));
  EXPECT_EQ(session->Status(), Status::Active);
  // The check due at 1000 must run before the clock moves on, or it would see 1001 ms of idle
  // time.
  ASSERT_TRUE(manager.Scheduler().WaitUntilCaughtUp(std::chrono::seconds(5)));
  clock->Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(session->Status(), Status::Expired);
}

TEST_F(SessionTest, DataKeysIgnoreLetterCaseAndPutReplaces) {
  auto session = NewSession();
  EXPECT_FALSE(session->HasData("RemoteIP"));
  // A missing key reads as an empty string instead of failing, so HasData is the way to ask
  // whether it is there.
  EXPECT_EQ(session->GetData("RemoteIP"), "");

  session->PutData("RemoteIP", "127.0.0.1");
  session->PutData("Other", "x");
  EXPECT_TRUE(session->HasData("remoteip"));
  EXPECT_EQ(session->GetData("REMOTEIP"), "127.0.0.1");

  session->PutData("remoteIp", "::1");
  EXPECT_EQ(session->GetData("RemoteIP"), "::1");
  EXPECT_EQ(session->GetData("other"), "x");

  session->RemoveData("REMOTEip");
  EXPECT_FALSE(session->HasData("RemoteIP"));
  EXPECT_EQ(session->GetData("Other"), "x") << "removing one key leaves the others";
  // Removing a key that is not there must be harmless.
  session->RemoveData("missing");
}

TEST_F(SessionTest, RolesAndStoredResultAreKept) {
  auto session = NewSession();
  EXPECT_TRUE(session->UserRoles().empty());
  session->SetUserRoles({"admin", "guest"});
  EXPECT_EQ(session->UserRoles(), (std::vector<std::string>{"admin", "guest"}));

  auto result = std::make_shared<std::string>("stream");
  std::weak_ptr<std::string> watch = result;
  // The move leaves the session as the only owner, so the weak pointer expires exactly when the
  // session lets go.
  session->StoreResult(std::move(result));
  EXPECT_EQ(*std::static_pointer_cast<std::string>(session->StoredResult()), "stream");
  session->ReleaseStoredResult();
  EXPECT_TRUE(watch.expired());

  // The next request in the session lets the stored result go; other activity keeps it.
  result = std::make_shared<std::string>("next");
  watch = result;
  session->StoreResult(std::move(result));
  EXPECT_TRUE(session->MarkActivity());
  EXPECT_FALSE(watch.expired());
  EXPECT_TRUE(session->BeginRequest());
  EXPECT_TRUE(watch.expired());
}

// Carries a text so that a test can tell which item a number leads to; the reader casts back to
// this type.
struct TTestCacheItem : TSessionCacheItem {
  explicit TTestCacheItem(std::string text) : Text(std::move(text)) {}
  std::string Text;
};

TEST_F(SessionTest, ResultCacheNumbersItemsWithoutReuse) {
  auto session = NewSession();
  TSessionResultCache& cache = session->ResultCache();
  EXPECT_TRUE(cache.ItemNumbers().empty());
  EXPECT_EQ(cache.GetItem(0), nullptr);

  EXPECT_EQ(cache.AddItem(std::make_shared<TTestCacheItem>("a")), 0);
  EXPECT_EQ(cache.AddItem(std::make_shared<TTestCacheItem>("b")), 1);
  EXPECT_EQ(std::static_pointer_cast<TTestCacheItem>(cache.GetItem(1))->Text, "b");
  EXPECT_TRUE(cache.RemoveItem(0));
  EXPECT_FALSE(cache.RemoveItem(0));
  EXPECT_EQ(cache.AddItem(std::make_shared<TTestCacheItem>("c")), 2) << "numbers are not reused";
  EXPECT_EQ(cache.ItemNumbers(), (std::vector<int>{1, 2}));
  EXPECT_EQ(&session->ResultCache(), &cache);

  cache.ClearItems();
  EXPECT_TRUE(cache.ItemNumbers().empty());
}

TEST_F(SessionTest, RequestsOfOneSessionMayRunAtTheSameTime) {
  // The clock advances by only 200 ms below, so the session cannot expire and only the close can
  // end it.
  auto session = NewSession(1000000);
  std::vector<std::thread> requests;
  // The close comes once every request has begun, however the threads are scheduled.
  std::atomic<int> begun{0};
  for (int t = 0; t < 4; ++t) {
    requests.emplace_back([session, t, &begun] {
      for (int i = 0; i < 2000; ++i) {
        if (session->MarkActivity())
          session->PutData("RemoteIP", "10.0.0." + std::to_string(t));
        (void)session->GetData("remoteip");
        (void)session->ExpiresIn();
        // Runs whether or not the session is still active, and null items are numbered too: 4
        // threads of 2000 rounds give the 8000 expected below.
        session->ResultCache().AddItem(nullptr);
        // Counted after a whole first round, so each thread has tried its PutData before the close
        // can happen.
        if (i == 0)
          ++begun;
      }
    });
  }
  requests.emplace_back([this, session, &begun] {
    while (begun < 4)
      std::this_thread::yield();
    for (int i = 0; i < 200; ++i)
      FClock->Advance(1ms);
    FManager.CloseSession(session->Id());
  });
  for (auto& request : requests)
    request.join();

  EXPECT_EQ(session->Status(), Status::Closed);
  EXPECT_EQ(session->ResultCache().ItemNumbers().size(), 8000u);
  // Any of the four threads may have written last, so the final digit is left out of the
  // comparison.
  EXPECT_EQ(session->GetData("RemoteIP").substr(0, 7), "10.0.0.");
}

} // namespace
} // namespace server
