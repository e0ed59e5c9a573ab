/*
 * Checks the session manager from the outside: sessions are created, looked up, used, left idle,
 * pushed out by a limit and ended, and the tests then read the table, the session's status, the
 * listener's events and the scheduler's pending checks. Time comes from a manual clock, so expiry
 * happens when a test advances it and not by waiting. A session with a duration has one pending
 * check, which goes when the session ends, so the pending count is compared with the number of
 * such sessions throughout. Later tests use real threads to cover identifier collisions, lock
 * order, listener removal and races between requests, checks and mass termination.
 */
#include "SessionTestSupport.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace server {
namespace {

using namespace std::chrono_literals;
using Event = TDSSessionEventType;
using Status = TDSSessionStatus;

using SessionManagerTest = SessionManagerFixture;

TEST_F(SessionManagerTest, IdentifiersAreThreeDecimalNumbersBelowOneMillion) {
  // The form allows no leading zeros and at most six digits per number, so one identifier has one
  // spelling. The lengths checked below follow from it: "0.0.0" has 5 characters, and three
  // six-digit numbers with two dots have 20.
  const std::regex form(R"((0|[1-9][0-9]{0,5})\.(0|[1-9][0-9]{0,5})\.(0|[1-9][0-9]{0,5}))");
  std::set<std::string> seen;
  // The running extremes start at the opposite ends, so the first identifier replaces them both.
  std::uint32_t lowest[3] = {999999, 999999, 999999}, highest[3] = {};
  for (int i = 0; i < 2000; ++i) {
    const std::string id(FManager.CreateSessionOf<TDSSession>("")->Id());
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(id, parts, form)) << id;
    ASSERT_GE(id.size(), 5u);
    ASSERT_LE(id.size(), 20u);
    for (int p = 0; p < 3; ++p) {
      const auto number = static_cast<std::uint32_t>(std::stoul(parts[p + 1]));
      lowest[p] = std::min(lowest[p], number);
      highest[p] = std::max(highest[p], number);
    }
    seen.insert(id);
  }
  // The returned pointers are dropped at once, so the count also shows that the table itself keeps
  // sessions alive.
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(FManager.SessionCount(), 2000u);
  // Each number spans its whole range (a failure here by chance has odds below 1e-90).
  for (int p = 0; p < 3; ++p) {
    // The chance that 2000 even draws all miss one tenth of the range is 0.9^2000, about 3e-92,
    // for each of the six bounds checked here.
    EXPECT_LT(lowest[p], 100000u) << "number " << p;
    EXPECT_GT(highest[p], 900000u) << "number " << p;
  }
}

TEST(SecureRandomTest, StaysBelowTheBound) {
  // Bound 1 leaves 0 as the only legal result, and 0x80000001 lies just above half of the 32-bit
  // range, where signed arithmetic would already have overflowed. A bound of 0 has no legal result
  // at all, hence the exception below.
  for (std::uint32_t bound : {1u, 2u, 7u, 1000000u, 0x80000001u}) {
    for (int i = 0; i < 200; ++i)
      ASSERT_LT(SecureRandomBelow(bound), bound) << bound;
  }
  EXPECT_THROW(SecureRandomBelow(0), std::invalid_argument);
}

TEST(SessionIdentifierTest, AnIdentifierInUseIsDrawnAgain) {
  // Read in threes: 1.2.3 is taken by the first session, drawn twice more and refused for the
  // second, and then 0, 999999, 1000007 is accepted. The last number is reduced modulo one
  // million, giving 7.
  std::vector<std::uint32_t> draws = {1, 2, 3, 1, 2, 3, 1, 2, 3, 0, 999999, 1000007};
  std::size_t next = 0;
  // The source is read with at(), so one draw too many throws instead of reading past the list.
  // Together with the final check on next, this pins the use to exactly twelve draws.
  TDSSessionManager manager({.Clock = std::make_shared<TManualSessionClock>(),
                             .DrawIdentifierNumber = [&] { return draws.at(next++); }});
  EXPECT_EQ(manager.CreateSessionOf<TDSSession>("")->Id(), "1.2.3");
  EXPECT_EQ(manager.CreateSessionOf<TDSSession>("")->Id(), "0.999999.7");
  EXPECT_EQ(next, draws.size());
}

TEST_F(SessionManagerTest, LookupComparesIdentifiersExactly) {
  auto session = NewSession();
  const std::string id(session->Id());
  EXPECT_EQ(FManager.GetSession(id), session);
  // Near misses of a real identifier: one digit more, one less, a leading zero, blanks at either
  // end, and the empty string. A lookup that trimmed its input or parsed the numbers would accept
  // some of them.
  for (const std::string& other :
       {id + "0", id.substr(0, id.size() - 1), "0" + id, " " + id, id + " ", std::string()}) {
    EXPECT_EQ(FManager.GetSession(other), nullptr) << "'" << other << "'";
    EXPECT_FALSE(FManager.CloseSession(other));
  }
  EXPECT_EQ(FManager.SessionCount(), 1u);
}

TEST_F(SessionManagerTest, ClosedSessionIsGoneButStaysUsableForItsHolder) {
  FManager.AddListener(&FListener);
  auto session = NewSession(1000);
  const std::string id(session->Id());

  EXPECT_TRUE(FManager.CloseSession(id));
  EXPECT_EQ(FManager.GetSession(id), nullptr);
  EXPECT_EQ(session->Status(), Status::Closed);
  EXPECT_FALSE(session->MarkActivity()) << "a closed session is never revived";
  // Ending a session succeeds once. Later attempts by either method return false and, as the
  // entries at the end show, raise no second close event.
  EXPECT_FALSE(FManager.CloseSession(id));
  EXPECT_FALSE(FManager.TerminateSession(id));

  // A request that still holds it carries on.
  session->PutData("RemoteIP", "127.0.0.1");
  // Stored as "RemoteIP" and read as "remoteip": data names are matched without regard to case.
  EXPECT_EQ(session->GetData("remoteip"), "127.0.0.1");
  EXPECT_EQ(FListener.Entries(),
            (std::vector<TRecordingListener::TEntry>{{Event::SessionCreate, id, Status::Active},
                                                     {Event::SessionClose, id, Status::Closed}}));
}

// Counts its own destruction.
struct TTrackedSession : TDSSession {
  // The counter is held by reference and must outlive every session built with it, since the
  // destructor still writes to it.
  explicit TTrackedSession(std::atomic<int>& destroyed) : FDestroyed(destroyed) {}
  ~TTrackedSession() override { ++FDestroyed; }
  std::atomic<int>& FDestroyed;
};

// Counts the memory blocks it has handed out and not yet taken back.
template <class T> struct TCountingAllocator {
  using value_type = T;
  // Holds a pointer to the counter, so all copies of the allocator report to the same place and
  // the counter must outlive the last block.
  explicit TCountingAllocator(std::atomic<int>& live) : FLive(&live) {}
  // allocate_shared rebinds the allocator to its own internal block type, and this conversion
  // carries the counter over. It reads FLive of another instantiation, which is why that field is
  // public.
  template <class U> TCountingAllocator(const TCountingAllocator<U>& other) : FLive(other.FLive) {}
  T* allocate(std::size_t n) {
    // Counts blocks, not elements: a call adds one whatever n is, and the matching deallocate
    // takes one away.
    ++*FLive;
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    --*FLive;
    std::allocator<T>().deallocate(p, n);
  }
  // Equal allocators must be able to free each other's blocks. Here that means sharing a counter,
  // or the balance would be split between two.
  bool operator==(const TCountingAllocator& other) const { return FLive == other.FLive; }
  std::atomic<int>* FLive;
};

// allocate_shared puts the session and its reference counts in one block, which stays allocated
// while even a weak pointer remains. Destruction and release are therefore counted apart: a
// leftover check holding a weak pointer would let destroyed reach 2 but keep liveBlocks above 0.
TEST_F(SessionManagerTest, EndedSessionIsFreedByItsLastHolderNotByItsPendingCheck) {
  std::atomic<int> destroyed = 0, liveBlocks = 0;
  auto factory = [&] {
    return std::allocate_shared<TTrackedSession>(TCountingAllocator<TTrackedSession>(liveBlocks),
                                                 destroyed);
  };
  auto held = FManager.CreateSession(factory, "");
  held->SetDuration(1000);
  // The returned pointer dies at the end of this statement, so from here on the table is the
  // second session's only owner.
  FManager.CreateSession(factory, "")->SetDuration(1000);
  ASSERT_EQ(FManager.Scheduler().PendingCount(), 2u);

  FManager.TerminateAllSessions();
  EXPECT_EQ(destroyed, 1) << "nobody held the second one: it is freed at once";
  EXPECT_EQ(FManager.Scheduler().PendingCount(), 0u) << "the checks leave with the sessions";
  // The last strong reference goes here, so both the destructor and the release of the block must
  // follow within this call.
  held.reset();
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(liveBlocks, 0) << "a cancelled check still pins the session's memory";
}

TEST_F(SessionManagerTest, TerminateAllSessionsEndsEveryOneOrThoseOfACreator) {
  FManager.AddListener(&FListener);
  FManager.TerminateAllSessions(); // empty table: nothing happens
  EXPECT_TRUE(FListener.Entries().empty());
  // Both hold 0, so only their addresses tell the two creators apart.
  const int creatorA = 0, creatorB = 0;
  auto a1 = NewSession(1000, &creatorA), a2 = NewSession(1000, &creatorA);
  auto b = NewSession(1000, &creatorB), none = NewSession(1000);

  // Ending by creator must spare sessions of another creator and also those made without one,
  // which is what b and none stand for.
  FManager.TerminateAllSessions(&creatorA);
  EXPECT_EQ(FManager.GetSession(a1->Id()), nullptr);
  EXPECT_EQ(FManager.GetSession(a2->Id()), nullptr);
  EXPECT_EQ(FManager.GetSession(b->Id()), b);
  EXPECT_EQ(FManager.GetSession(none->Id()), none);

  FManager.TerminateAllSessions();
  EXPECT_EQ(FManager.SessionCount(), 0u);
  for (const auto& session : {a1, a2, b, none}) {
    EXPECT_EQ(FManager.GetSession(session->Id()), nullptr);
    EXPECT_EQ(session->Status(), Status::Closed);
  }
  EXPECT_EQ(FListener.Count(Event::SessionClose), 4u);

  // Their checks come due later and change nothing.
  auto fresh = NewSession(5000);
  // 3000 ms is past the 1000 ms at which the ended sessions' checks were due, but short of the
  // fresh session's 5000 ms.
  AdvanceAndSettle(3000ms);
  EXPECT_EQ(FListener.Count(Event::SessionClose), 4u);
  EXPECT_EQ(FManager.GetSession(fresh->Id()), fresh);
  EXPECT_EQ(FManager.Scheduler().PendingCount(), 1u) << "only the fresh session's check";
}

// Checks recur at multiples of the duration counted from when it was set, not from the last use,
// and end a session only if it has been idle for longer than its duration. So a session can
// outlive its last use by almost two durations: idle passes the check at 1000 with exactly 1000 ms
// and ends at 2000, while used, last marked at 1400, passes at 2000 with 600 ms and ends at 3000.
TEST_F(SessionManagerTest, InactivityCheckEndsAnIdleSessionBetweenOneAndTwoDurations) {
  FManager.AddListener(&FListener);
  auto idle = NewSession(1000);
  auto used = NewSession(1000);
  const std::string idleId(idle->Id()), usedId(used->Id());

  AdvanceAndSettle(500ms);
  ASSERT_TRUE(used->MarkActivity());
  AdvanceAndSettle(500ms); // 1000: the idle one is idle exactly its duration, not beyond
  EXPECT_EQ(FManager.SessionCount(), 2u);
  AdvanceAndSettle(400ms);
  ASSERT_TRUE(used->MarkActivity());
  // Now at 1999 ms. The status already reports the expiry, computed from the clock, although the
  // check that takes the session out of the table is still 1 ms away.
  AdvanceAndSettle(599ms);
  EXPECT_EQ(idle->Status(), Status::Expired);
  EXPECT_EQ(FManager.GetSession(idleId), idle) << "refused, but still in the table";

  AdvanceAndSettle(1ms); // 2000: second checks
  EXPECT_EQ(FManager.GetSession(idleId), nullptr);
  EXPECT_EQ(idle->Status(), Status::Closed);
  EXPECT_EQ(FManager.GetSession(usedId), used) << "used 600 ms ago";

  // At 2999 ms the session has been idle for 1599 ms, so it is past its duration, yet GetSession
  // still returns it. Callers have to ask MarkActivity or the status whether it may be used.
  AdvanceAndSettle(999ms);
  EXPECT_EQ(FManager.GetSession(usedId), used);
  AdvanceAndSettle(1ms); // 3000: 1600 ms after its last use
  EXPECT_EQ(FManager.GetSession(usedId), nullptr);
  EXPECT_EQ(FListener.Entries().back(),
            (TRecordingListener::TEntry{Event::SessionClose, usedId, Status::Closed}));
  // With the last session gone no check is left to wait for, and the worker has stopped.
  EXPECT_FALSE(FManager.Scheduler().WorkerRunning());
}

// Here the duration is set inside the factory, before the manager has entered the session in its
// table, so the check has to be armed on entry and not by SetDuration alone. It then runs at 1000
// ms and again at 2000 ms like any other.
TEST_F(SessionManagerTest, SessionGivenItsDurationByTheFactoryIsCheckedFromTheStart) {
  auto session = FManager.CreateSession(
      [] {
        auto created = std::make_shared<TDSRESTSession>();
        created->SetDuration(1000);
        return created;
      },
      "user");
  const std::string id(session->Id());
  EXPECT_EQ(FManager.Scheduler().PendingCount(), 1u);
  AdvanceAndSettle(1000ms); // idle exactly its duration: checked and kept
  EXPECT_EQ(FManager.GetSession(id), session);
  AdvanceAndSettle(1ms);
  EXPECT_EQ(session->Status(), Status::Expired);
  AdvanceAndSettle(999ms);
  EXPECT_EQ(FManager.GetSession(id), nullptr);
  EXPECT_EQ(session->Status(), Status::Closed);
}

// Each use comes 1 ms before the duration would run out. The checks at 1000, 2000 and so on find
// the session idle for 1 ms, 2 ms and so on, and keep it. Using a session must not arm a further
// check, or twenty uses would leave more than one pending.
TEST_F(SessionManagerTest, SessionUsedWithinEachDurationIsNeverEnded) {
  auto session = NewSession(1000);
  for (int i = 0; i < 20; ++i) {
    AdvanceAndSettle(999ms);
    ASSERT_TRUE(session->MarkActivity()) << "use " << i;
    ASSERT_EQ(session->ExpiresIn(), 1000);
  }
  EXPECT_EQ(FManager.GetSession(session->Id()), session);
  EXPECT_EQ(FManager.Scheduler().PendingCount(), 1u) << "one live check, no pile-up";
}

TEST_F(SessionManagerTest, ChangingTheDurationReplacesTheCheck) {
  auto session = NewSession(1000);
  session->SetDuration(5000);
  EXPECT_EQ(FManager.Scheduler().PendingCount(), 1u) << "the old check is gone";
  AdvanceAndSettle(2000ms);
  EXPECT_EQ(FManager.GetSession(session->Id()), session) << "the old check was disarmed";
  // A duration of 0 means no expiry: the pending check is withdrawn and no time spent idle ends
  // the session.
  session->SetDuration(0);
  AdvanceAndSettle(10000ms);
  EXPECT_EQ(FManager.GetSession(session->Id()), session);
  EXPECT_EQ(FManager.Scheduler().PendingCount(), 0u);

  FManager.CloseSession(session->Id());
  // The holder may still change an ended session. Arming a check here would bring work to the
  // scheduler for something no longer in the table.
  session->SetDuration(1000);
  EXPECT_EQ(FManager.Scheduler().PendingCount(), 0u) << "an ended session gets no check";
}

// Calls the next action each time it hears of an event.
class TScriptedListener : public IDSSessionEventListener {
public:
  // The log is shared by several listeners, so it shows the order between them as well as the
  // calls to each one.
  TScriptedListener(std::vector<std::string>& log, std::string name, bool fails)
      : FLog(log), FName(std::move(name)), FFails(fails) {}
  void SessionEvent(TDSSessionManager&, TDSSessionEventType eventType,
                    const std::shared_ptr<TDSSession>&) override {
    // The entry is written before the throw, so a failing listener still leaves proof that it was
    // called.
    FLog.push_back(FName + (eventType == Event::SessionCreate ? " create" : " close"));
    if (FFails)
      throw std::runtime_error("listener failed");
  }

private:
  std::vector<std::string>& FLog;
  std::string FName;
  bool FFails;
};

TEST_F(SessionManagerTest, ListenersAreCalledInOrderOnceEachAndFailuresAreSwallowed) {
  std::vector<std::string> log;
  TScriptedListener first(log, "first", true), second(log, "second", false),
      third(log, "third", true);
  FManager.AddListener(&first);
  FManager.AddListener(&second);
  // Adding a listener twice must neither call it twice nor move it: "first" still appears once,
  // and ahead of "second".
  FManager.AddListener(&first); // already there
  FManager.AddListener(&third);

  // The first listener throws, so this covers two things: the ones after it are still called, and
  // the exception does not reach the caller, who gets the session.
  auto session = FManager.CreateSessionOf<TDSRESTSession>("bob");
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(FManager.GetSession(session->Id()), session);
  EXPECT_TRUE(FManager.CloseSession(session->Id()));
  EXPECT_EQ(log, (std::vector<std::string>{"first create", "second create", "third create",
                                           "first close", "second close", "third close"}));

  log.clear();
  FManager.RemoveListener(&second);
  // Removing a listener that is no longer registered is harmless.
  FManager.RemoveListener(&second);
  FManager.CreateSessionOf<TDSSession>("");
  EXPECT_EQ(log, (std::vector<std::string>{"first create", "third create"}));
  // The listeners are locals while the manager belongs to the fixture and lives longer, so they
  // have to be taken off before the test returns.
  FManager.RemoveListener(&first);
  FManager.RemoveListener(&third);
}

// The create event closes the session, which raises a close event inside the first call, and there
// the listener removes itself. This works only if no lock that these methods need is held during
// calls, and if RemoveListener does not wait for calls on its own thread. The second session stays
// active because the listener is gone by then.
TEST_F(SessionManagerTest, ListenerMayCallTheManagerBack) {
  struct TClosingListener : IDSSessionEventListener {
    void SessionEvent(TDSSessionManager& sender, TDSSessionEventType eventType,
                      const std::shared_ptr<TDSSession>& session) override {
      if (eventType == Event::SessionCreate)
        sender.CloseSession(session->Id());
      else
        sender.RemoveListener(this);
    }
  } listener;
  FManager.AddListener(&listener);
  auto session = FManager.CreateSessionOf<TDSSession>("");
  EXPECT_EQ(session->Status(), Status::Closed);
  EXPECT_EQ(FManager.SessionCount(), 0u);
  EXPECT_EQ(FManager.CreateSessionOf<TDSSession>("")->Status(), Status::Active);
}

// A listener may be destroyed as soon as RemoveListener returns, so that method must not return
// while another thread is still inside the listener.
TEST_F(SessionManagerTest, RemoveListenerWaitsForCallsUnderWay) {
  struct TSlowListener : IDSSessionEventListener {
    std::atomic<bool> Entered = false, Left = false;
    void SessionEvent(TDSSessionManager&, TDSSessionEventType,
                      const std::shared_ptr<TDSSession>&) override {
      Entered = true;
      std::this_thread::sleep_for(50ms);
      Left = true;
    }
  } listener;
  FManager.AddListener(&listener);
  std::thread creator([this] { FManager.CreateSessionOf<TDSSession>(""); });
  // Removing before the call has begun would prove nothing, so the test first waits until the
  // listener is entered. The 50 ms sleep then leaves time for a premature return to show up as
  // Left still being false.
  while (!listener.Entered)
    std::this_thread::yield();
  FManager.RemoveListener(&listener);
  EXPECT_TRUE(listener.Left) << "RemoveListener returned while the listener still ran";
  creator.join();
}

TEST_F(SessionManagerTest, ThreadSessionBelongsToItsThreadAndIsClearedWhenEndedThere) {
  auto session = NewSession();
  EXPECT_EQ(TDSSessionManager::GetThreadSession(), nullptr);
  TDSSessionManager::SetThreadSession(session);
  EXPECT_EQ(TDSSessionManager::GetThreadSession(), session);
  // The lambda runs on a new thread, which must see no session although this one has just set its
  // own.
  std::thread([] { EXPECT_EQ(TDSSessionManager::GetThreadSession(), nullptr); }).join();

  auto other = NewSession();
  FManager.CloseSession(other->Id());
  EXPECT_EQ(TDSSessionManager::GetThreadSession(), session) << "it names another session";
  // Ending a session clears the thread's reference only when it names that same session, which is
  // why closing the other one above left it in place.
  FManager.CloseSession(session->Id());
  EXPECT_EQ(TDSSessionManager::GetThreadSession(), nullptr);

  TDSSessionManager::SetThreadSession(other);
  TDSSessionManager::ClearThreadSession();
  EXPECT_EQ(TDSSessionManager::GetThreadSession(), nullptr);
}

TEST(SessionConcurrencyTest, ConcurrentCreationsGetDistinctIdentifiers) {
  // A source with few values forces many redraws; it is not thread-safe on purpose,
  // since identifiers are drawn under the table's lock.
  std::minstd_rand random(7);
  // Three numbers below 20 give 8000 identifiers for 3000 sessions. Collisions are therefore
  // frequent, but a free identifier is still left for the last one.
  TDSSessionManager manager({.Clock = std::make_shared<TManualSessionClock>(),
                             .DrawIdentifierNumber = [&] { return random() % 20; }});
  constexpr int Threads = 6, PerThread = 500;
  std::vector<std::vector<std::string>> ids(Threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < PerThread; ++i) {
        auto session = manager.CreateSessionOf<TDSRESTSession>("");
        session->SetDuration(1000);
        // Each thread writes only to its own list, and the lists are read after the joins, so they
        // need no lock.
        ids[t].emplace_back(session->Id());
      }
    });
  }
  for (auto& thread : threads)
    thread.join();

  std::set<std::string> distinct;
  for (const auto& list : ids)
    distinct.insert(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), std::size_t{Threads * PerThread});
  EXPECT_EQ(manager.SessionCount(), distinct.size());
}

// Without a limit, and with one small enough that new sessions keep ending old ones.
class SessionRaceTest : public ::testing::TestWithParam<std::size_t> {};

// Three request threads, one that terminates everything, one that drives the clock and the
// manager's worker all end sessions or use them at once. Whichever of them ends a session, its
// close must be reported once, and the two event totals compare just that.
TEST_P(SessionRaceTest, RequestsChecksAndStopRaceSafely) {
  TRecordingListener listener; // outlives the manager
  auto clock = std::make_shared<TManualSessionClock>();
  TDSSessionManager manager({.Clock = clock, .MaxSessions = GetParam()});
  manager.AddListener(&listener);
  std::atomic<bool> stop = false;
  std::vector<std::thread> requests;
  // Connection threads: new sessions, reuse of the last one, closing some.
  for (int t = 0; t < 3; ++t) {
    requests.emplace_back([&] {
      std::string last;
      for (int i = 0; i < 600; ++i) {
        TDSSessionManager::ClearThreadSession();
        std::shared_ptr<TDSSession> session = last.empty() ? nullptr : manager.GetSession(last);
        // The session found may be ended or expire before it is marked, so a lookup alone is not
        // enough. When MarkActivity refuses it, a new one is made, as after a failed lookup.
        if (!session || !session->MarkActivity()) {
          session =
              manager.CreateSession([] { return std::make_shared<TDSRESTSession>(); }, "user");
          session->SetDuration(50);
        }
        TDSSessionManager::SetThreadSession(session);
        session->PutData("RemoteIP", "127.0.0.1");
        (void)session->ExpiresIn();
        last = std::string(session->Id());
        // The result is ignored because another thread may have ended the session first. On the
        // next turn the lookup of last then fails and a new session is made.
        if (i % 7 == 0)
          manager.CloseSession(last);
      }
      TDSSessionManager::ClearThreadSession();
    });
  }
  // "Stop" pressed now and then.
  requests.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      manager.TerminateAllSessions();
      std::this_thread::sleep_for(1ms);
    }
  });
  // The clock runs, so inactivity checks end sessions on the worker meanwhile.
  std::thread time([&] {
    while (!stop) {
      clock->Advance(10ms);
      std::this_thread::yield();
    }
  });
  // The requests are joined before the clock is stopped, so checks keep coming due for as long as
  // any request runs.
  for (auto& request : requests)
    request.join();
  stop = true;
  time.join();

  // Ends whatever the threads left behind, so that each create event can be matched by a close
  // event.
  manager.TerminateAllSessions();
  EXPECT_EQ(manager.SessionCount(), 0u);
  EXPECT_EQ(listener.Count(Event::SessionCreate), listener.Count(Event::SessionClose))
      << "every session created was ended exactly once";
}

// The three request threads can make at most 1800 sessions, so the first limit is out of reach.
INSTANTIATE_TEST_SUITE_P(Limits, SessionRaceTest, ::testing::Values(1000000, 8));

// A limit of 3 on a manual clock; sessions made a second apart.
class SessionLimitTest : public SessionManagerFixture {
protected:
  SessionLimitTest() { FManager.SetMaxSessions(3); }
  // The clock moves before the session is made, so no two of them share a last-use time and the
  // idle order is unambiguous. The duration of 1200000 ms is 20 minutes, far longer than these
  // tests advance the clock, so it is the limit that ends sessions here and not a check.
  std::shared_ptr<TDSSession> NewSessionLater() {
    FClock->Advance(1s);
    return NewSession(1200000);
  }
  // Lists the closed sessions in the order they ended, and sees only what happened after FListener
  // was added.
  std::vector<std::string> Ended() {
    std::vector<std::string> ids;
    for (const auto& entry : FListener.Entries())
      if (entry.Type == Event::SessionClose)
        ids.push_back(entry.Id);
    return ids;
  }
};

TEST_F(SessionLimitTest, AtTheLimitTheSessionIdleTheLongestEndsAsIfExpired) {
  // A limit of 0 is refused and the old limit of 3 stays in force.
  EXPECT_THROW(FManager.SetMaxSessions(0), std::invalid_argument);
  EXPECT_EQ(FManager.MaxSessions(), 3u);
  FManager.AddListener(&FListener);
  auto a = NewSessionLater(), b = NewSessionLater(), c = NewSessionLater();
  FClock->Advance(1s);
  ASSERT_TRUE(a->MarkActivity()); // idle order now: b, c, a

  auto d = NewSessionLater();
  EXPECT_EQ(FManager.SessionCount(), 3u);
  EXPECT_EQ(FManager.GetSession(b->Id()), nullptr);
  EXPECT_EQ(b->Status(), Status::Closed);
  EXPECT_FALSE(b->MarkActivity()) << "its next request is refused";
  EXPECT_EQ(Ended(), std::vector<std::string>{std::string(b->Id())});
  EXPECT_EQ(FManager.Scheduler().PendingCount(), 3u) << "its check left with it";

  // A session that only expired counts by its last use like any other.
  auto e = NewSessionLater();
  EXPECT_EQ(Ended(), (std::vector<std::string>{std::string(b->Id()), std::string(c->Id())}));
  for (const auto& live : {a, d, e})
    EXPECT_EQ(FManager.GetSession(live->Id()), live);

  // Closed sessions leave the order too; a lowered limit is reached two at a time.
  FManager.CloseSession(a->Id());
  FManager.SetMaxSessions(5);
  auto f = NewSessionLater(), g = NewSessionLater(), h = NewSessionLater();
  EXPECT_EQ(FManager.SessionCount(), 5u);
  // Lowering the limit ends nothing by itself. Each later creation adds one session and ends at
  // most two, so the count goes from 5 to 4, 3 and then 2, where it stays.
  FManager.SetMaxSessions(2);
  NewSessionLater();
  EXPECT_EQ(FManager.SessionCount(), 4u);
  NewSessionLater();
  EXPECT_EQ(FManager.SessionCount(), 3u);
  auto last = NewSessionLater();
  EXPECT_EQ(FManager.SessionCount(), 2u);
  EXPECT_EQ(FManager.GetSession(last->Id()), last);
  FManager.RemoveListener(&FListener);
}

// Session-less calls flood the manager while one client uses its session every second:
// the client keeps it, as long as fewer sessions than the limit are made between its
// calls, and the flood's sessions end oldest first.
TEST_F(SessionLimitTest, SessionUsedEverySecondSurvivesAFloodOfNewOnes) {
  FManager.SetMaxSessions(50);
  // Made before the listener is added, so the recorded events concern the flood alone.
  auto kept = NewSession(1200000);
  FManager.AddListener(&FListener);
  std::vector<std::string> flood;
  for (int second = 0; second < 30; ++second) {
    FClock->Advance(1s);
    ASSERT_TRUE(kept->MarkActivity()) << "second " << second;
    for (int call = 0; call < 45; ++call) {
      FClock->Advance(1ms);
      flood.emplace_back(NewSession(1200000)->Id());
    }
  }
  EXPECT_EQ(FManager.GetSession(kept->Id()), kept);
  EXPECT_EQ(FManager.SessionCount(), 50u);
  EXPECT_EQ(FManager.Scheduler().PendingCount(), 50u) << "ended sessions left no checks";
  const std::vector<std::string> ended = Ended();
  // 30 rounds of 45 calls make 1350 sessions. Of the 50 places one belongs to kept, so 49 of the
  // flood remain and 1301 have ended. The assertion also guards the comparison below, which reads
  // as many elements of flood as ended has.
  ASSERT_EQ(ended.size(), flood.size() - 49);
  EXPECT_TRUE(std::equal(ended.begin(), ended.end(), flood.begin())) << "not oldest first";
  FManager.RemoveListener(&FListener);
}

// A flood far faster than the limit between a client's calls: under a plain idle order the
// client would lose its session every time; sessions used again are ended only once no
// session made and never used again is left.
TEST_F(SessionLimitTest, SessionUsedAgainSurvivesAFloodOfAnySizeBetweenItsCalls) {
  FManager.SetMaxSessions(50);
  auto kept = NewSession(1200000);
  // This first reuse sets kept apart from sessions that were never used again. Without it, kept
  // would be the oldest of the unused ones and the first to go in the flood.
  ASSERT_TRUE(kept->MarkActivity()) << "its second request";
  for (int round = 0; round < 20; ++round) {
    for (int call = 0; call < 500; ++call) {
      FClock->Advance(1ms);
      NewSession(1200000);
    }
    ASSERT_TRUE(kept->MarkActivity()) << "round " << round;
    ASSERT_EQ(FManager.GetSession(kept->Id()), kept) << "round " << round;
  }
  EXPECT_EQ(FManager.SessionCount(), 50u);
  const TDSSessionManager::TCounts counts = FManager.Counts();
  EXPECT_EQ(counts.Live, 50u);
  // 20 rounds of 500 plus kept itself. All but the 50 still live were ended by the limit, which
  // leaves 9951 evictions.
  EXPECT_EQ(counts.Created, 10001u);
  EXPECT_EQ(counts.Evicted, 10001u - 50u);
}

// Sessions form two groups, those never used since they were made and those used again. The limit
// takes the oldest of the first group, sparing the newest session, and turns to the second group
// only when nothing else is left.
TEST_F(SessionLimitTest, UnusedSessionsGoFirstThenTheReusedIdleTheLongest) {
  FManager.AddListener(&FListener);
  const auto endedIds = [this](std::initializer_list<std::shared_ptr<TDSSession>> sessions) {
    std::vector<std::string> ids;
    for (const auto& session : sessions)
      ids.emplace_back(session->Id());
    return ids;
  };
  auto a = NewSessionLater(), b = NewSessionLater(), c = NewSessionLater();
  ASSERT_TRUE(b->MarkActivity());
  ASSERT_TRUE(a->MarkActivity()); // unused: c; reused: b, a
  auto d = NewSessionLater();     // c goes, though a and b were made before it
  EXPECT_EQ(Ended(), endedIds({c}));
  // The newest is never the one to go: with every other session reused, the reused one
  // idle the longest does.
  auto e = NewSessionLater(); // unused: d, e -> d goes
  ASSERT_TRUE(e->MarkActivity());
  auto f = NewSessionLater(); // unused: f alone -> b, the reused idle the longest
  EXPECT_EQ(Ended(), endedIds({c, d, b}));
  for (const auto& live : {a, e, f})
    EXPECT_EQ(FManager.GetSession(live->Id()), live);
  // Reused again, a session moves to the end of its segment.
  ASSERT_TRUE(a->MarkActivity());
  ASSERT_TRUE(f->MarkActivity()); // reused: e, a, f
  NewSessionLater();              // unused: the new one alone -> e
  EXPECT_EQ(Ended(), endedIds({c, d, b, e}));
  // With a limit of one, each new session replaces the last.
  FManager.SetMaxSessions(1);
  // Four sessions are now two or more above the limit of one, so two go: the unnamed unused one
  // first, then a, the reused one idle the longest. f and g remain, and the next creation ends
  // both of them.
  auto g = NewSessionLater();
  EXPECT_EQ(FManager.SessionCount(), 2u) << "two at a time while the count is above the limit";
  auto h = NewSessionLater();
  EXPECT_EQ(FManager.SessionCount(), 1u);
  EXPECT_EQ(FManager.GetSession(h->Id()), h);
  // Terminating all empties both segments; the table works on afterwards.
  FManager.TerminateAllSessions();
  auto i = NewSessionLater();
  ASSERT_TRUE(i->MarkActivity());
  // The only candidate is i, although it has been used again, because the session just made is
  // spared.
  auto j = NewSessionLater();
  EXPECT_EQ(FManager.SessionCount(), 1u);
  EXPECT_EQ(FManager.GetSession(j->Id()), j);
  FManager.RemoveListener(&FListener);
}

// Whether another thread can use the session table within a couple of seconds; called
// from the manager's callers' code. The probe is waited for by the returned future's
// owner, so a table lock held by the caller only delays it.
std::future<void> ProbeTable(TDSSessionManager& manager, bool& usable) {
  // A future from std::async waits for its task when destroyed. Kept local, it would hang a caller
  // that holds the table lock; returned, it lets the function give up after two seconds and report
  // false. The flag is written on the calling thread, not by the probe.
  auto probe = std::async(std::launch::async, [&manager] { (void)manager.SessionCount(); });
  usable = probe.wait_for(2s) == std::future_status::ready;
  return probe;
}

TEST(SessionLockOrderTest, FactoryAndListenersRunOutsideTheTableLock) {
  TDSSessionManager manager({.Clock = std::make_shared<TManualSessionClock>()});
  // Declared after the manager and so destroyed before it, which means a probe still running has
  // finished before the manager goes.
  std::future<void> factoryProbe, listenerProbe;
  bool usableInFactory = false, usableInListener = false;
  struct TProbingListener : IDSSessionEventListener {
    std::function<void()> Probe;
    void SessionEvent(TDSSessionManager&, TDSSessionEventType eventType,
                      const std::shared_ptr<TDSSession>&) override {
      if (eventType == Event::SessionCreate)
        Probe();
    }
  } listener;
  // The probe is set after construction because it captures the manager and the locals of this
  // test.
  listener.Probe = [&] { listenerProbe = ProbeTable(manager, usableInListener); };
  manager.AddListener(&listener);
  auto session = manager.CreateSession(
      [&] {
        factoryProbe = ProbeTable(manager, usableInFactory);
        auto created = std::make_shared<TDSRESTSession>();
        created->SetDuration(1000);
        return created;
      },
      "");
  factoryProbe.wait();
  listenerProbe.wait();
  EXPECT_TRUE(usableInFactory) << "the factory ran under the table lock";
  EXPECT_TRUE(usableInListener);
  manager.RemoveListener(&listener);
}

// The documented use from several threads at once: new sessions whose factory sets the
// duration, and durations changed on live ones. With two lock orders this deadlocks when
// two sessions share a lock; ThreadSanitizer reports the inversion even when it does not.
TEST(SessionLockOrderTest, DocumentedUseFromManyThreadsNeverDeadlocks) {
  // Allocated by hand and deleted only after all threads have been joined. On a deadlock the
  // process aborts with the manager still in place, as the stuck threads are still inside it.
  auto* manager = new TDSSessionManager({.Clock = std::make_shared<TManualSessionClock>()});
  constexpr int Threads = 4, PerThread = 1500;
  std::atomic<int> finished = 0, closed = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([manager, &finished, &closed] {
      std::vector<std::shared_ptr<TDSSession>> mine;
      for (int i = 0; i < PerThread; ++i) {
        mine.push_back(manager->CreateSession(
            [] {
              auto created = std::make_shared<TDSRESTSession>();
              created->SetDuration(1200000);
              return created;
            },
            ""));
        // Picks a session made earlier, so its duration is changed long after it entered the table
        // and while other threads create theirs. At i = 1 this is mine[0], closed one turn before,
        // so the lookup below has to allow for finding nothing.
        const auto& live = mine[static_cast<std::size_t>(i) / 2];
        live->SetDuration(1200000 + i);
        if (auto found = manager->GetSession(live->Id()))
          found->MarkActivity();
        // A successful close adds 1. The index i / 3 differs for each multiple of 5 (0, 5, 10 give
        // 0, 1, 3), so no session is closed twice and each thread closes 300.
        if (i % 5 == 0)
          closed += manager->CloseSession(mine[static_cast<std::size_t>(i) / 3]->Id());
      }
      ++finished;
    });
  }
  // Real time is needed here, since the manager's manual clock never moves in this test.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (finished < Threads && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  if (finished < Threads) {
    // The threads cannot be joined; the process cannot go on.
    std::fprintf(stderr, "deadlock: %d of %d threads still waiting after 60 s\n",
                 Threads - finished.load(), Threads);
    // Returning would destroy joinable threads, which terminates the process as well but without
    // the message above.
    std::abort();
  }
  for (auto& thread : threads)
    thread.join();
  // With the clock standing still no check comes due, so only the counted closes are subtracted:
  // 6000 made less 1200 closed leaves 4800.
  EXPECT_EQ(manager->SessionCount(), std::size_t(Threads * PerThread - closed));
  delete manager;
}

// When the worker thread cannot be started, the error must reach the caller and leave no trace: no
// table entry, no event, no pending check. Once starting works again the same manager carries on
// as usual.
TEST(SessionStartFailureTest, SessionWhoseCheckCannotStartIsNotEnteredAtAll) {
  TFlakyThreadStarter starter;
  TDSSessionManager manager(
      {.Clock = std::make_shared<TManualSessionClock>(), .StartSchedulerThread = starter});
  TRecordingListener listener;
  manager.AddListener(&listener);
  // Kept outside the factory, so the rejected session can still be examined after CreateSession
  // has thrown.
  std::shared_ptr<TDSSession> built;
  auto factory = [&] {
    built = std::make_shared<TDSRESTSession>();
    built->SetDuration(1000);
    return built;
  };

  *starter.Fail = true;
  EXPECT_THROW(manager.CreateSession(factory, ""), std::system_error);
  EXPECT_EQ(manager.SessionCount(), 0u);
  EXPECT_EQ(manager.GetSession(built->Id()), nullptr);
  EXPECT_FALSE(built->IsValid());
  EXPECT_TRUE(listener.Entries().empty()) << "listeners hear of no session that did not enter";

  // A session without duration needs no worker; giving it one that cannot be checked
  // changes nothing.
  auto plain = manager.CreateSessionOf<TDSRESTSession>("");
  // The new duration must not be stored before its check is armed. Otherwise the session would
  // claim to expire with nothing to end it.
  EXPECT_THROW(plain->SetDuration(1000), std::system_error);
  EXPECT_EQ(plain->Duration(), 0);
  EXPECT_EQ(manager.Scheduler().PendingCount(), 0u);

  *starter.Fail = false;
  auto session = manager.CreateSession(factory, "");
  plain->SetDuration(1000);
  // One check for the new session and one for plain, whose earlier failed attempt left nothing
  // behind.
  EXPECT_EQ(manager.Scheduler().PendingCount(), 2u);
  EXPECT_EQ(listener.Count(Event::SessionCreate), 2u);
  manager.TerminateAllSessions();
  EXPECT_EQ(listener.Count(Event::SessionClose), 2u);
  manager.RemoveListener(&listener);
}

// Shutdown reports the close of each session before it drops the listeners, so both closes are
// heard. The manager remains usable afterwards: it accepts a new session, which the dropped
// listener does not hear of, and a second Shutdown.
TEST(SessionManagerLifeTest, ShutdownEndsEverySessionAndStopsTheWorker) {
  auto clock = std::make_shared<TManualSessionClock>();
  TDSSessionManager manager({.Clock = clock});
  TRecordingListener listener;
  manager.AddListener(&listener);
  auto a = manager.CreateSessionOf<TDSRESTSession>("");
  a->SetDuration(1000);
  manager.CreateSessionOf<TDSRESTSession>("")->SetDuration(1000);

  manager.Shutdown();
  EXPECT_EQ(manager.SessionCount(), 0u);
  EXPECT_EQ(a->Status(), Status::Closed);
  EXPECT_EQ(listener.Count(Event::SessionClose), 2u);
  EXPECT_FALSE(manager.Scheduler().WorkerRunning());
  EXPECT_EQ(manager.Scheduler().PendingCount(), 0u);

  manager.CreateSessionOf<TDSSession>("");
  EXPECT_EQ(listener.Count(Event::SessionCreate), 2u) << "listeners are dropped";
  manager.RemoveListener(&listener);
  manager.Shutdown();
}

TEST(SessionManagerLifeTest, InstanceIsOneManagerForTheProcess) {
  TDSSessionManager* fromThread = nullptr;
  // The first address is taken on another thread, so an instance kept per thread would be noticed.
  // The join ensures it is written before it is compared.
  std::thread([&] { fromThread = &TDSSessionManager::Instance(); }).join();
  EXPECT_EQ(&TDSSessionManager::Instance(), fromThread);
}

} // namespace
} // namespace server
