/*
 * Exercises a scheduler that runs timed actions on a worker thread, mostly against a clock that is
 * moved by hand. The usual test adds events, advances the clock, waits until the worker has caught
 * up and only then reads the list of names the actions left behind. Reading earlier would race
 * with the worker, which writes that list. Where the start or end of a thread matters, the tests
 * poll instead, and one test runs on the system clock.
 */
#include "server/Scheduler.h"

#include "SessionTestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

namespace server {
namespace {

using namespace std::chrono_literals;

// Threads of this process that carry the worker's name (as the OS keeps it).
int CountWorkerThreads() {
  // Linux keeps 15 characters of a thread name, so the full name is cut before it is compared with
  // what the system reports.
  const std::string osName = std::string(TScheduler::ThreadName).substr(0, 15);
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr)
    return -1;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.')
      continue;
    // A thread can end between the listing and this read. The file then does not open, the name
    // stays empty and the thread is not counted.
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == osName)
      ++count;
  }
  closedir(tasks);
  return count;
}

// Polls up to 500 times with 10 ms between, about five seconds, then tries once more. It serves
// changes that waiting for due events does not cover, such as a worker thread leaving the system's
// list.
template <class Predicate> bool Eventually(Predicate predicate) {
  for (int i = 0; i < 500; ++i) {
    if (predicate())
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

class SchedulerTest : public ::testing::Test {
protected:
  void AdvanceAndSettle(std::chrono::milliseconds delta) {
    FClock->Advance(delta);
    ASSERT_TRUE(FScheduler.WaitUntilCaughtUp(5s));
  }
  // Called on the worker only; read after WaitUntilCaughtUp, which orders it.
  std::function<void()> Record(std::string name) {
    return [this, name] { FRan.push_back(name); };
  }

  // Must be declared before the scheduler, which is constructed from it.
  std::shared_ptr<TManualSessionClock> FClock = std::make_shared<TManualSessionClock>();
  TScheduler FScheduler{FClock};
  std::vector<std::string> FRan;
};

// Delays count from the time of adding, here 0. At 9 ms nothing is due, at 10 ms b and d run as
// they were added, and the jump to 110 ms runs c (20) before a (30).
TEST_F(SchedulerTest, RunsEventsWhenDueInDueOrderWithTiesInOrderOfAdding) {
  FScheduler.AddEvent(30ms, Record("a"));
  FScheduler.AddEvent(10ms, Record("b"));
  FScheduler.AddEvent(20ms, Record("c"));
  FScheduler.AddEvent(10ms, Record("d"));

  AdvanceAndSettle(9ms);
  EXPECT_TRUE(FRan.empty());
  AdvanceAndSettle(1ms);
  EXPECT_EQ(FRan, (std::vector<std::string>{"b", "d"}));
  AdvanceAndSettle(100ms);
  EXPECT_EQ(FRan, (std::vector<std::string>{"b", "d", "c", "a"}));
  EXPECT_EQ(FScheduler.PendingCount(), 0u);
}

TEST_F(SchedulerTest, CancelledEventLeavesAtOnceWithItsActionAndNeverRuns) {
  auto held = std::make_shared<int>(0);
  const TScheduledEvent event = FScheduler.AddEvent(50ms, [held, this] { FRan.push_back("x"); });
  FScheduler.AddEvent(60ms, Record("y"));
  held.reset(); // only the action holds it now
  std::weak_ptr<int> watch;
  {
    // After this block the local pointers are gone, so the int can live on only if the scheduler
    // still keeps the cancelled action.
    auto probe = std::make_shared<int>(0);
    watch = probe;
    const TScheduledEvent second = FScheduler.AddEvent(70ms, [probe] {});
    FScheduler.CancelEvent(second);
  }
  FScheduler.CancelEvent(event);

  EXPECT_TRUE(watch.expired()) << "a cancelled event keeps what its action captured";
  EXPECT_EQ(FScheduler.PendingCount(), 1u) << "cancelled events leave the list at once";
  AdvanceAndSettle(100ms);
  EXPECT_EQ(FRan, (std::vector<std::string>{"y"}));
  EXPECT_EQ(FScheduler.PendingCount(), 0u);
  FScheduler.CancelEvent(event); // after its time: nothing happens
}

TEST_F(SchedulerTest, EventsCancelledAmongOthersNeverRunAndTheRestKeepTheirOrder) {
  // Most events come in due order; one out of order must still run in its place, and
  // cancelled ones in the middle, enough to make the list drop them, never run.
  std::vector<TScheduledEvent> events;
  for (int i = 0; i < 200; ++i)
    events.push_back(
        FScheduler.AddEvent(std::chrono::milliseconds(100 + i), Record(std::to_string(i))));
  // Due at 150 ms like event 50 but added later, so it has to run right after it.
  FScheduler.AddEvent(150ms, Record("late"));
  // Leaves 0, 50, 51 and 199 of the numbered events; with "late" that makes the five counted
  // below.
  for (int i = 1; i < 199; ++i)
    if (i != 50 && i != 51)
      FScheduler.CancelEvent(events[i]);
  FScheduler.CancelEvent(events[2]); // twice: nothing more happens
  EXPECT_EQ(FScheduler.PendingCount(), 5u);
  // Only event 51 is still pending here: 120 was cancelled in the loop and the last handle is
  // empty, so the count drops by one.
  FScheduler.CancelEvents({events[51], events[120], TScheduledEvent{}});
  EXPECT_EQ(FScheduler.PendingCount(), 4u);

  AdvanceAndSettle(400ms);
  EXPECT_EQ(FRan, (std::vector<std::string>{"0", "50", "late", "199"}));
  EXPECT_EQ(FScheduler.PendingCount(), 0u);
}

TEST_F(SchedulerTest, WorkerThreadExistsOnlyWhileEventsArePending) {
  // Other schedulers of this process (the process-wide one) may have their own worker.
  const int others = CountWorkerThreads();
  auto workers = [others] { return CountWorkerThreads() - others; };
  EXPECT_FALSE(FScheduler.WorkerRunning());

  FScheduler.AddEvent(100ms, Record("a"));
  FScheduler.AddEvent(200ms, Record("b"));
  EXPECT_TRUE(FScheduler.WorkerRunning());
  EXPECT_TRUE(Eventually([&] { return workers() == 1; }));

  AdvanceAndSettle(100ms);
  EXPECT_EQ(workers(), 1) << "one event is still pending";
  AdvanceAndSettle(100ms);
  EXPECT_FALSE(FScheduler.WorkerRunning());
  EXPECT_TRUE(Eventually([&] { return workers() == 0; }));

  // The list filling again starts a new worker.
  FScheduler.AddEvent(10ms, Record("c"));
  EXPECT_TRUE(Eventually([&] { return workers() == 1; }));
  AdvanceAndSettle(10ms);
  EXPECT_TRUE(Eventually([&] { return workers() == 0; }));
  EXPECT_EQ(FRan, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(SchedulerTest, NewEarliestEventWakesTheSleepingWorker) {
  FScheduler.AddEvent(0ms, Record("first"));
  FScheduler.AddEvent(1000ms, Record("late"));
  // Once "first" has run, the worker is asleep until 1000 ms.
  ASSERT_TRUE(FScheduler.WaitUntilCaughtUp(5s));
  FScheduler.AddEvent(0ms, Record("now"));
  // No Advance: only the wake-up can make the worker run it.
  ASSERT_TRUE(FScheduler.WaitUntilCaughtUp(5s));
  EXPECT_EQ(FRan, (std::vector<std::string>{"first", "now"}));
}

TEST_F(SchedulerTest, FailingEventIsSwallowedAndLaterEventsRun) {
  FScheduler.AddEvent(1ms, [] { throw std::runtime_error("boom"); });
  // An int is no std::exception, so a handler for that type alone would miss it, and an exception
  // that leaves a thread ends the whole process.
  FScheduler.AddEvent(1ms, [] { throw 42; });
  FScheduler.AddEvent(2ms, Record("after"));
  AdvanceAndSettle(5ms);
  EXPECT_EQ(FRan, (std::vector<std::string>{"after"}));
}

TEST_F(SchedulerTest, EventMayScheduleAnotherFromTheWorker) {
  FScheduler.AddEvent(10ms, [this] {
    FRan.push_back("first");
    // The delay counts from the clock at the moment the action runs, so this is due at 10 + 10 =
    // 20 ms. Adding must not wait for the running action to end, or the worker would block itself.
    FScheduler.AddEvent(10ms, Record("second"));
  });
  AdvanceAndSettle(10ms);
  EXPECT_EQ(FScheduler.PendingCount(), 1u);
  AdvanceAndSettle(10ms);
  EXPECT_EQ(FRan, (std::vector<std::string>{"first", "second"}));
}

TEST_F(SchedulerTest, ShutdownJoinsTheWorkerAndDropsPendingEvents) {
  const int others = CountWorkerThreads();
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  FScheduler.AddEvent(1000ms, [held] {});
  held.reset();
  FScheduler.Shutdown();

  EXPECT_FALSE(FScheduler.WorkerRunning());
  EXPECT_EQ(CountWorkerThreads(), others) << "the worker is joined, not left running";
  EXPECT_EQ(FScheduler.PendingCount(), 0u);
  EXPECT_TRUE(watch.expired());
  // After Shutdown an event is refused: the returned handle tests as false and nothing is queued.
  EXPECT_FALSE(FScheduler.AddEvent(0ms, Record("late")));
  EXPECT_EQ(FScheduler.PendingCount(), 0u);
  FScheduler.Shutdown();
}

TEST(SchedulerStartFailureTest, FailedWorkerStartAddsNothingAndTheNextEventStartsOne) {
  auto clock = std::make_shared<TManualSessionClock>();
  TFlakyThreadStarter starter;
  TScheduler scheduler(clock, starter);
  std::atomic<int> ran = 0;

  *starter.Fail = true;
  // The failed thread start reaches the caller as an exception. The event must not stay behind, or
  // it would sit in the list without a worker.
  EXPECT_THROW(scheduler.AddEvent(10ms, [&] { ++ran; }), std::system_error);
  EXPECT_EQ(scheduler.PendingCount(), 0u);
  EXPECT_FALSE(scheduler.WorkerRunning());

  *starter.Fail = false;
  EXPECT_TRUE(scheduler.AddEvent(10ms, [&] { ++ran; }));
  clock->Advance(10ms);
  ASSERT_TRUE(scheduler.WaitUntilCaughtUp(5s));
  // The worker has to be gone, so that the next AddEvent needs a new thread and meets the failing
  // starter.
  ASSERT_TRUE(Eventually([&] { return !scheduler.WorkerRunning(); }));

  // A worker that has ended but is not yet joined is still held when the next start fails.
  *starter.Fail = true;
  EXPECT_THROW(scheduler.AddEvent(10ms, [&] { ++ran; }), std::system_error);
  *starter.Fail = false;
  scheduler.AddEvent(10ms, [&] { ++ran; });
  clock->Advance(10ms);
  ASSERT_TRUE(scheduler.WaitUntilCaughtUp(5s));
  EXPECT_EQ(ran, 2);
}

TEST(SchedulerRealClockTest, RunsAnEventAfterItsDelayOnTheSystemClock) {
  TScheduler scheduler;
  std::mutex lock;
  std::string threadName;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration waited{};
  scheduler.AddEvent(20ms, [&] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    // Both results are written under one lock, so a test that sees the name also finds the waiting
    // time filled in.
    std::lock_guard guard(lock);
    threadName = name;
    waited = std::chrono::steady_clock::now() - start;
  });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard guard(lock);
    return !threadName.empty();
  }));
  std::lock_guard guard(lock);
  EXPECT_EQ(threadName, "DBSchedulerThre");
  // A due time cut to whole milliseconds can come up to 1 ms early on the finer clock, hence 19
  // and not 20.
  EXPECT_GE(waited, 19ms) << "due times are whole milliseconds of the clock";
}

} // namespace
} // namespace server
