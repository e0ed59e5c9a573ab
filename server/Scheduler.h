#pragma once
// Timed events run on one worker thread, "DBSchedulerThread", that exists only while
// events are pending: it starts when the list becomes non-empty and ends when it is empty.
//
// Events are ordered by due time (monotonic milliseconds of the clock), ties in the order
// they were added. Most come in due order (every session has the same inactivity delay):
// adding one of those costs O(1) and makes no node; adding out of order and cancelling
// cost O(log n). A cancelled event no longer counts and its action is released at once;
// its slot goes when it comes first or when such slots are half of them, so cancelled
// events never pile up. Exceptions from actions are swallowed. Thread-safe; actions run
// without the scheduler's lock held, so they may add and cancel events.

#include "server/SessionClock.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace server {

// Starts a thread that runs body; throws (std::system_error) when none can be started.
using TThreadStarter = std::function<std::thread(std::function<void()> body)>;
std::thread StartThread(std::function<void()> body);

// Names a pending event; default-constructed names none.
struct TScheduledEvent {
  std::uint64_t Due = 0;
  std::uint64_t Sequence = 0;
  explicit operator bool() const { return Sequence != 0; }
  auto operator<=>(const TScheduledEvent&) const = default;
};

class TScheduler {
public:
  // Linux keeps 15 bytes of a thread's name, so the OS shows "DBSchedulerThre".
  static constexpr const char* ThreadName = "DBSchedulerThread";

  explicit TScheduler(std::shared_ptr<ISessionClock> clock = SystemSessionClock(),
                      TThreadStarter startThread = StartThread);
  ~TScheduler(); // Shutdown()
  TScheduler(const TScheduler&) = delete;
  TScheduler& operator=(const TScheduler&) = delete;

  // Runs action once delay has passed. After Shutdown the action is dropped and the
  // returned name is empty. When the worker is needed and cannot start, throws and
  // nothing is added; the next event tries again.
  TScheduledEvent AddEvent(std::chrono::milliseconds delay, std::function<void()> action);
  // Takes the event out; nothing happens when it has run, is running or was cancelled.
  void CancelEvent(const TScheduledEvent& event);
  // Takes many out at once, much faster than one by one for large lists.
  void CancelEvents(std::vector<TScheduledEvent> events);
  // Stops and joins the worker and discards the remaining events. Must not be called from
  // an action. Idempotent.
  void Shutdown();

  // Pending events.
  std::size_t PendingCount() const;
  bool WorkerRunning() const;
  // Waits (at most timeout, real time) until no event is running and none is due by the
  // clock: lets tests that drive a manual clock see the effect of an Advance.
  bool WaitUntilCaughtUp(std::chrono::milliseconds timeout) const;

  const std::shared_ptr<ISessionClock>& Clock() const { return FClock; }

private:
  struct TEntry {
    TScheduledEvent Event;
    std::function<void()> Action;
    bool Cancelled = false;
  };

  void Run();
  bool CaughtUpLocked() const;
  std::size_t PendingLocked() const { return FOutOfOrder.size() + FInOrder.size() - FCancelled; }
  const TScheduledEvent* EarliestLocked() const; // null: none pending
  std::function<void()> TakeEarliestLocked();    // one must be pending
  // Takes a pending event out; its action is returned, to be released after the lock.
  std::function<void()> CancelLocked(const TScheduledEvent& event);
  void DropCancelledLocked();

  const std::shared_ptr<ISessionClock> FClock;
  const TThreadStarter FStartThread;
  mutable std::mutex FLock;
  std::condition_variable FWake;         // new earliest event, shutdown
  mutable std::condition_variable FIdle; // worker waits or ends
  // Added in due order, so sorted by event; a cancelled entry keeps its place (and key)
  // until DropCancelledLocked. The first entry is never a cancelled one.
  std::deque<TEntry> FInOrder;
  std::size_t FCancelled = 0; // cancelled entries in FInOrder
  std::map<TScheduledEvent, std::function<void()>> FOutOfOrder;
  std::uint64_t FLastSequence = 0;
  std::thread FWorker;
  bool FWorkerActive = false;
  bool FRunningEvent = false;
  bool FStopping = false;
};

} // namespace server
