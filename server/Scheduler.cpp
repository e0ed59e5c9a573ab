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
    // Due times mostly grow (one inactivity delay for every session), so the new event
    // usually goes last: the hint spares a walk down a tree of a million sessions.
    auto inserted = FEvents.emplace_hint(FEvents.end(), event, std::move(action));
    if (!FWorkerActive) {
      std::thread worker;
      try {
        worker = FStartThread([this] { Run(); });
      } catch (...) {
        // Without a worker the event would never run: the caller learns it did not go in.
        dropped = std::move(inserted->second);
        FEvents.erase(inserted);
        throw;
      }
      // The previous worker has left its loop; it is joined below, outside the lock.
      finished = std::exchange(FWorker, std::move(worker));
      FWorkerActive = true;
    } else if (inserted == FEvents.begin()) {
      FWake.notify_one();
    }
  }
  if (finished.joinable())
    finished.join();
  return event;
}

void TScheduler::CancelEvent(const TScheduledEvent& event) {
  if (!event)
    return;
  std::function<void()> released;
  {
    std::lock_guard guard(FLock);
    // Sessions mostly end in the order their checks were set, whose event is then the
    // first: found without a walk down the tree.
    auto found = FEvents.begin();
    if (found == FEvents.end() || found->first != event)
      found = FEvents.find(event);
    if (found == FEvents.end())
      return;
    released = std::move(found->second);
    FEvents.erase(found);
    if (FEvents.empty())
      FWake.notify_one(); // the worker ends now rather than at the cancelled due time
  }
}

void TScheduler::CancelEvents(std::vector<TScheduledEvent> events) {
  // In due order, successive lookups walk the same tree paths, which stay in cache.
  std::sort(events.begin(), events.end());
  // In chunks, so that adding an event never waits long for the lock.
  constexpr std::size_t Chunk = 4096;
  std::vector<std::function<void()>> released;
  for (std::size_t from = 0; from < events.size(); from += Chunk) {
    const std::size_t to = std::min(events.size(), from + Chunk);
    {
      std::lock_guard guard(FLock);
      for (std::size_t i = from; i < to; ++i) {
        auto found = FEvents.find(events[i]);
        if (found == FEvents.end())
          continue;
        if (found->second)
          released.push_back(std::move(found->second));
        FEvents.erase(found);
      }
      if (FEvents.empty())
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
  std::map<TScheduledEvent, std::function<void()>> discarded;
  std::lock_guard guard(FLock);
  discarded.swap(FEvents);
}

std::size_t TScheduler::PendingCount() const {
  std::lock_guard guard(FLock);
  return FEvents.size();
}

bool TScheduler::WorkerRunning() const {
  std::lock_guard guard(FLock);
  return FWorkerActive;
}

bool TScheduler::CaughtUpLocked() const {
  return !FRunningEvent && (FEvents.empty() || FEvents.begin()->first.Due > FClock->Milliseconds());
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
    if (FStopping || FEvents.empty()) {
      FWorkerActive = false;
      FIdle.notify_all();
      return;
    }
    auto earliest = FEvents.begin();
    if (earliest->first.Due > FClock->Milliseconds()) {
      FIdle.notify_all();
      FClock->WaitUntil(FWake, lock, earliest->first.Due);
      continue;
    }
    std::function<void()> action = std::move(earliest->second);
    FEvents.erase(earliest);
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
