#include "server/Scheduler.h"

#include <pthread.h>

#include <algorithm>
#include <string>
#include <utility>

namespace server {

std::thread StartThread(std::function<void()> body) {
  return std::thread(std::move(body));
}

TScheduler::TScheduler(std::shared_ptr<ISessionClock> clock, TThreadStarter startThread)
    : FClock(std::move(clock)), FStartThread(std::move(startThread)) {}

TScheduler::~TScheduler() {
  Shutdown();
}

TScheduledEvent TScheduler::AddEvent(std::chrono::milliseconds delay,
                                     std::function<void()> action) {
  std::thread finished;
  std::function<void()> dropped; // released after the lock, as in Shutdown
  TScheduledEvent event;
  {
    std::lock_guard guard(FLock);
    if (FStopping)
      return {};
    const auto wait = static_cast<std::uint64_t>(std::max<std::int64_t>(0, delay.count()));
    event = {FClock->Milliseconds() + wait, ++FLastSequence};
    const TScheduledEvent* earliest = EarliestLocked();
    const bool first = earliest == nullptr || event < *earliest;
    // Its sequence is the highest, so an event due no earlier than the last in order is
    // after it.
    const bool inOrder = FInOrder.empty() || event.Due >= FInOrder.back().Event.Due;
    auto outOfOrder = FOutOfOrder.end();
    if (inOrder)
      FInOrder.push_back({event, std::move(action)});
    else
      outOfOrder = FOutOfOrder.emplace(event, std::move(action)).first;
    if (!FWorkerActive) {
      std::thread worker;
      try {
        worker = FStartThread([this] { Run(); });
      } catch (...) {
        // Without a worker the event would never run: the caller learns it did not go in.
        if (inOrder) {
          dropped = std::move(FInOrder.back().Action);
          FInOrder.pop_back();
        } else {
          dropped = std::move(outOfOrder->second);
          FOutOfOrder.erase(outOfOrder);
        }
        throw;
      }
      // The previous worker has left its loop; it is joined below, outside the lock.
      finished = std::exchange(FWorker, std::move(worker));
      FWorkerActive = true;
    } else if (first) {
      FWake.notify_one();
    }
  }
  if (finished.joinable())
    finished.join();
  return event;
}

const TScheduledEvent* TScheduler::EarliestLocked() const {
  const TScheduledEvent* inOrder = FInOrder.empty() ? nullptr : &FInOrder.front().Event;
  const TScheduledEvent* other = FOutOfOrder.empty() ? nullptr : &FOutOfOrder.begin()->first;
  if (inOrder == nullptr || (other != nullptr && *other < *inOrder))
    return other;
  return inOrder;
}

std::function<void()> TScheduler::TakeEarliestLocked() {
  std::function<void()> action;
  if (!FInOrder.empty() && EarliestLocked() == &FInOrder.front().Event) {
    action = std::move(FInOrder.front().Action);
    FInOrder.pop_front();
    DropCancelledLocked();
  } else {
    auto first = FOutOfOrder.begin();
    action = std::move(first->second);
    FOutOfOrder.erase(first);
  }
  return action;
}

std::function<void()> TScheduler::CancelLocked(const TScheduledEvent& event) {
  std::function<void()> action;
  auto inOrder = std::lower_bound(
      FInOrder.begin(), FInOrder.end(), event,
      [](const TEntry& entry, const TScheduledEvent& key) { return entry.Event < key; });
  if (inOrder != FInOrder.end() && inOrder->Event == event) {
    if (inOrder->Cancelled)
      return action;
    action = std::exchange(inOrder->Action, nullptr);
    inOrder->Cancelled = true;
    ++FCancelled;
    return action;
  }
  auto found = FOutOfOrder.find(event);
  if (found != FOutOfOrder.end()) {
    action = std::move(found->second);
    FOutOfOrder.erase(found);
  }
  return action;
}

void TScheduler::DropCancelledLocked() {
  while (!FInOrder.empty() && FInOrder.front().Cancelled) {
    FInOrder.pop_front();
    --FCancelled;
  }
  // Sessions closed by their clients leave slots anywhere: once they are half of the list
  // it is rewritten without them, which costs each slot O(1) over time.
  constexpr std::size_t FewSlots = 64;
  if (FCancelled >= FewSlots && FCancelled * 2 >= FInOrder.size()) {
    std::erase_if(FInOrder, [](const TEntry& entry) { return entry.Cancelled; });
    FCancelled = 0;
  }
}

void TScheduler::CancelEvent(const TScheduledEvent& event) {
  if (!event)
    return;
  std::function<void()> released;
  {
    std::lock_guard guard(FLock);
    released = CancelLocked(event);
    DropCancelledLocked();
    if (PendingLocked() == 0)
      FWake.notify_one(); // the worker ends now rather than at the cancelled due time
  }
}

void TScheduler::CancelEvents(std::vector<TScheduledEvent> events) {
  // In due order, successive lookups walk the same paths, which stay in cache.
  std::sort(events.begin(), events.end());
  // In chunks, so that adding an event never waits long for the lock.
  constexpr std::size_t Chunk = 4096;
  std::vector<std::function<void()>> released;
  for (std::size_t from = 0; from < events.size(); from += Chunk) {
    const std::size_t to = std::min(events.size(), from + Chunk);
    {
      std::lock_guard guard(FLock);
      for (std::size_t i = from; i < to; ++i)
        if (std::function<void()> action = CancelLocked(events[i]))
          released.push_back(std::move(action));
      DropCancelledLocked();
      if (PendingLocked() == 0)
        FWake.notify_one();
    }
    released.clear();
  }
}

void TScheduler::Shutdown() {
  std::thread worker;
  {
    std::lock_guard guard(FLock);
    FStopping = true;
    worker = std::move(FWorker);
    FWake.notify_all();
  }
  if (worker.joinable())
    worker.join();
  // Released after the lock: an action may own what takes the lock again when destroyed.
  std::deque<TEntry> discardedInOrder;
  std::map<TScheduledEvent, std::function<void()>> discarded;
  std::lock_guard guard(FLock);
  discardedInOrder.swap(FInOrder);
  discarded.swap(FOutOfOrder);
  FCancelled = 0;
}

std::size_t TScheduler::PendingCount() const {
  std::lock_guard guard(FLock);
  return PendingLocked();
}

bool TScheduler::WorkerRunning() const {
  std::lock_guard guard(FLock);
  return FWorkerActive;
}

bool TScheduler::CaughtUpLocked() const {
  const TScheduledEvent* earliest = EarliestLocked();
  return !FRunningEvent && (earliest == nullptr || earliest->Due > FClock->Milliseconds());
}

bool TScheduler::WaitUntilCaughtUp(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(FLock);
  return FIdle.wait_for(lock, timeout, [this] { return CaughtUpLocked(); });
}

void TScheduler::Run() {
  const std::string osName = std::string(ThreadName).substr(0, 15);
  pthread_setname_np(pthread_self(), osName.c_str());

  std::unique_lock lock(FLock);
  for (;;) {
    const TScheduledEvent* earliest = EarliestLocked();
    if (FStopping || earliest == nullptr) {
      FWorkerActive = false;
      FIdle.notify_all();
      return;
    }
    if (earliest->Due > FClock->Milliseconds()) {
      FIdle.notify_all();
      FClock->WaitUntil(FWake, lock, earliest->Due);
      continue;
    }
    std::function<void()> action = TakeEarliestLocked();
    FRunningEvent = true;
    lock.unlock();
    if (action) {
      try {
        action();
      } catch (...) {
        // A failing event must not stop the others.
      }
    }
    action = nullptr;
    lock.lock();
    FRunningEvent = false;
  }
}

} // namespace server
