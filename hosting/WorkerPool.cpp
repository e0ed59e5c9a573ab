#include "hosting/WorkerPool.h"

#include <thread>

namespace hosting {

TWorkerPool::TWorkerPool(TSettings settings)
    : FSettings(std::move(settings)), FState(std::make_shared<TState>()) {}

TWorkerPool::~TWorkerPool() {
  Stop();
}

bool TWorkerPool::StartThread() {
  try {
    if (FSettings.MayStart && !FSettings.MayStart())
      return false;
    std::thread(Run, FState, FSettings).detach();
    return true;
  } catch (...) {
    return false;
  }
}

bool TWorkerPool::Submit(TJob job) {
  return Place(std::move(job), false);
}

bool TWorkerPool::RunNow(TJob job) {
  return Place(std::move(job), true);
}

bool TWorkerPool::Place(TJob job, bool now) {
  std::unique_lock lock(FState->Lock);
  if (FState->Stopping)
    return false;
  const size_t bound =
      now ? FSettings.MaxThreads
          : std::min(FSettings.MaxThreads, std::max<size_t>(1, FSettings.RunningThreads));
  if (now && FState->Idle == 0 && FState->Threads >= bound)
    return false;
  if (now)
    FState->Jobs.emplace_front(std::move(job), std::chrono::steady_clock::now());
  else
    FState->Jobs.emplace_back(std::move(job), std::chrono::steady_clock::now());
  ++FState->Queued;
  if (FState->Idle > 0) {
    --FState->Idle; // this one is spoken for
    FState->Work.notify_one();
    return true;
  }
  if (FState->Threads >= bound)
    return true; // waits for a thread to come back, or for the stall check
  // Started under the lock, so that the job is still where it was put if the start fails.
  ++FState->Threads;
  if (StartThread())
    return true;
  // Waiting behind handlers that may take long would leave the client with no answer.
  --FState->Threads;
  if (now)
    FState->Jobs.pop_front();
  else
    FState->Jobs.pop_back();
  --FState->Queued;
  return false;
}

void TWorkerPool::CheckStall() {
  std::lock_guard lock(FState->Lock);
  if (FState->Jobs.empty() || FState->Stopping || FState->Idle > 0 ||
      FState->Threads >= FSettings.MaxThreads ||
      std::chrono::steady_clock::now() - FState->Jobs.front().second < FSettings.StallWait)
    return;
  ++FState->Threads;
  if (!StartThread())
    --FState->Threads;
}

void TWorkerPool::Run(std::shared_ptr<TState> state, TSettings settings) noexcept {
  std::unique_lock lock(state->Lock);
  for (;;) {
    while (!state->Jobs.empty()) {
      TJob job = std::move(state->Jobs.front().first);
      state->Jobs.pop_front();
      --state->Queued;
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
    if (state->Stopping)
      break;
    ++state->Idle;
    const bool woken = state->Work.wait_for(
        lock, settings.IdleWait, [&] { return !state->Jobs.empty() || state->Stopping; });
    if (woken && !state->Jobs.empty())
      continue;  // Submit counted this thread out of Idle already
    if (woken) { // stopping
      --state->Idle;
      break;
    }
    if (state->Threads > settings.IdleKept) {
      --state->Idle;
      break;
    }
    --state->Idle;
  }
  --state->Threads;
  state->Ended.notify_all();
}

void TWorkerPool::Stop() {
  std::unique_lock lock(FState->Lock);
  FState->Stopping = true;
  FState->Work.notify_all();
  FState->Ended.wait(lock, [&] { return FState->Threads == 0; });
  FState->Jobs.clear();
  FState->Queued = 0;
}

size_t TWorkerPool::ThreadCount() const {
  std::lock_guard lock(FState->Lock);
  return FState->Threads;
}

size_t TWorkerPool::IdleCount() const {
  std::lock_guard lock(FState->Lock);
  return FState->Idle;
}

} // namespace hosting
