#pragma once
// The threads that run web request handlers. The I/O threads never wait on a handler:
// each request is a job here. A job finds an idle thread, or a new one starts for it up
// to the running bound; beyond it jobs queue, as more threads than processors would
// only take turns. When the oldest job has waited the stall wait (handlers that take
// long), one more thread starts, up to MaxThreads, so a slow handler never holds up
// the next request for long. A thread idle for longer than the idle wait ends, down to
// the ones kept.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace hosting {

class TWorkerPool {
public:
  using TJob = std::function<void()>;
  struct TSettings {
    size_t MaxThreads = 256;
    size_t RunningThreads = 4;
    std::chrono::milliseconds StallWait{10};
    size_t IdleKept = 2;
    std::chrono::milliseconds IdleWait{2000};
    // Asked before a thread starts; false or raising: it cannot start.
    std::function<bool()> MayStart;
  };

  explicit TWorkerPool(TSettings settings);
  ~TWorkerPool(); // Stop()
  TWorkerPool(const TWorkerPool&) = delete;
  TWorkerPool& operator=(const TWorkerPool&) = delete;

  // false: no thread is idle and none could start; the job is not taken. At the bound
  // the job waits for a thread.
  bool Submit(TJob job);
  // Runs the job on an idle thread, or on a new one up to MaxThreads, never queued and
  // regardless of the running bound: for work that waits rather than computes (an I/O
  // loop whose thread is held by a slow handler). false: no thread; the job is dropped.
  bool RunNow(TJob job);
  // Called now and then (by the I/O threads, at most every stall wait while jobs wait):
  // starts a thread when the oldest job has waited too long.
  void CheckStall();
  // Whether jobs wait for a thread; read without the lock.
  bool HasQueuedJobs() const { return FState->Queued.load(std::memory_order_relaxed) > 0; }
  std::chrono::milliseconds StallWait() const { return FSettings.StallWait; }
  // Runs what is queued, then ends every thread and returns once they have ended.
  void Stop();
  size_t ThreadCount() const;
  size_t IdleCount() const;

private:
  struct TState {
    mutable std::mutex Lock;
    std::condition_variable Work;
    std::condition_variable Ended;
    std::deque<std::pair<TJob, std::chrono::steady_clock::time_point>> Jobs;
    std::atomic<size_t> Queued{0}; // Jobs.size(), for readers without the lock
    size_t Threads = 0;
    size_t Idle = 0; // waiting for a job, not yet woken for one
    bool Stopping = false;
  };
  static void Run(std::shared_ptr<TState> state, TSettings settings) noexcept;
  // Submit (now false) and RunNow (now true).
  bool Place(TJob job, bool now);
  bool StartThread();

  TSettings FSettings;
  std::shared_ptr<TState> FState;
};

} // namespace hosting
