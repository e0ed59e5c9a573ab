/*
 * Provides a process-wide clock on the system's real time and a manual one whose time is an atomic
 * counter. A thread waits for a due time on its own condition variable; the manual clock lists
 * such waiters so that Advance can wake them to check the time again.
 */
#include "server/SessionClock.h"

#include <algorithm>

namespace server {

namespace {

class TSystemSessionClock : public ISessionClock {
public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
  std::uint64_t Milliseconds() const override {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::uint64_t dueMs) const override {
    const std::uint64_t now = Milliseconds();
    // Without this test the unsigned subtraction would wrap: now 105 and due 100 would give an
    // enormous wait.
    if (now >= dueMs)
      return;
    // wait_for measures on the steady clock, as Milliseconds() does.
    cv.wait_for(lock, std::chrono::milliseconds(dueMs - now));
  }
};

} // namespace

std::shared_ptr<ISessionClock> SystemSessionClock() {
  static const std::shared_ptr<ISessionClock> clock = std::make_shared<TSystemSessionClock>();
  return clock;
}

TManualSessionClock::TManualSessionClock(std::uint64_t startMilliseconds,
                                         std::chrono::system_clock::time_point wallStart)
    : FMilliseconds(startMilliseconds), FStartMilliseconds(startMilliseconds),
      FWallStart(wallStart) {}

std::chrono::system_clock::time_point TManualSessionClock::Now() const {
  return FWallStart + std::chrono::milliseconds(FMilliseconds.load() - FStartMilliseconds);
}

void TManualSessionClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                    std::uint64_t dueMs) const {
  {
    std::lock_guard guard(FWaitersLock);
    FWaiters.push_back({&cv, lock.mutex()});
  }
  // Registered before the time is read: an Advance that this read misses will find the
  // waiter and, taking its mutex, cannot notify before the wait below has begun.
  if (Milliseconds() < dueMs)
    cv.wait(lock);
  std::lock_guard guard(FWaitersLock);
  // Threads waiting on one variable must share its mutex, so their entries are equal and removing
  // the first match is enough.
  auto found = std::find_if(FWaiters.begin(), FWaiters.end(),
                            [&](const TWaiter& waiter) { return waiter.Cv == &cv; });
  if (found != FWaiters.end())
    FWaiters.erase(found);
}

void TManualSessionClock::Advance(std::chrono::milliseconds delta) {
  // Time moves before the list is copied, so a waiter registered too late for the copy reads the
  // new time.
  FMilliseconds += static_cast<std::uint64_t>(delta.count());
  std::vector<TWaiter> waiters;
  {
    std::lock_guard guard(FWaitersLock);
    // Copied so that FWaitersLock is free before a waiter's mutex is taken: WaitUntil acquires
    // them in the opposite order, and holding both here could deadlock.
    waiters = FWaiters;
  }
  for (const TWaiter& waiter : waiters) {
    std::lock_guard guard(*waiter.Mutex);
    waiter.Cv->notify_all();
  }
}

} // namespace server
