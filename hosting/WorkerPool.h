#pragma once
// The threads that run web request handlers. The I/O threads never wait on a handler:
// each request is a job here. A job finds an idle thread, or a new one starts for it
// (up to a bound), so a handler that takes long never holds up the next request; a
// thread idle for longer than the idle wait ends, down to the ones kept.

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
  // Runs what is queued, then ends every thread and returns once they have ended.
  void Stop();
  size_t ThreadCount() const;
  size_t IdleCount() const;

private:
  struct TState {
    mutable std::mutex Lock;
    std::condition_variable Work;
    std::condition_variable Ended;
    std::deque<TJob> Jobs;
    size_t Threads = 0;
    size_t Idle = 0; // waiting for a job, not yet woken for one
    bool Stopping = false;
  };
  static void Run(std::shared_ptr<TState> state, TSettings settings) noexcept;
  bool StartThread();

  TSettings FSettings;
  std::shared_ptr<TState> FState;
};

} // namespace hosting
