#pragma once
// Time as sessions and the scheduler see it: the wall clock (start times), a monotonic
// millisecond count (due times; its low 32 bits are the tick of last activity) and a way
// to wait for a due time. Injectable, so expiry can be driven without sleeping.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace server {

class ISessionClock {
public:
  virtual ~ISessionClock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // Monotonic milliseconds; never goes back.
  virtual std::uint64_t Milliseconds() const = 0;
  // The 32-bit millisecond tick; differences between ticks are taken modulo 2^32.
  std::uint32_t TickCount() const { return static_cast<std::uint32_t>(Milliseconds()); }
  // Blocks on cv (lock held by the caller, released while waiting) until Milliseconds()
  // reaches dueMs, cv is notified, or a spurious wake-up: callers re-check in a loop.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         std::uint64_t dueMs) const = 0;
};

// The process's real clock (steady clock for milliseconds). Shared, never destroyed early.
std::shared_ptr<ISessionClock> SystemSessionClock();

// A clock that moves only when told to. Waiters are woken by every Advance, so a scheduler
// driven by it runs its due events on its own worker thread. Advance must not overlap the
// destruction of a scheduler that waits on this clock.
class TManualSessionClock : public ISessionClock {
public:
  explicit TManualSessionClock(
      std::uint64_t startMilliseconds = 1000,
      std::chrono::system_clock::time_point wallStart = std::chrono::system_clock::time_point{
          std::chrono::hours(24 * 365 * 50)});

  std::chrono::system_clock::time_point Now() const override;
  std::uint64_t Milliseconds() const override { return FMilliseconds.load(); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::uint64_t dueMs) const override;

  void Advance(std::chrono::milliseconds delta);

private:
  struct TWaiter {
    std::condition_variable* Cv;
    std::mutex* Mutex;
  };
  std::atomic<std::uint64_t> FMilliseconds;
  const std::uint64_t FStartMilliseconds;
  const std::chrono::system_clock::time_point FWallStart;
  mutable std::mutex FWaitersLock;
  mutable std::vector<TWaiter> FWaiters;
};

} // namespace server
