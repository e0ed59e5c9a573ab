#pragma once
// A session manager on a manual clock, and a thread starter that fails on demand, for
// the session, manager and scheduler tests.

#include "server/Scheduler.h"
#include "server/SessionManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace server {

// Starts threads, or refuses as a process out of threads does.
struct TFlakyThreadStarter {
  std::shared_ptr<std::atomic<bool>> Fail = std::make_shared<std::atomic<bool>>(false);
  std::thread operator()(std::function<void()> body) const {
    if (*Fail)
      throw std::system_error(EAGAIN, std::generic_category(), "no thread");
    return StartThread(std::move(body));
  }
};

// Remembers every event: kind, identifier, and the session's status when told.
class TRecordingListener : public IDSSessionEventListener {
public:
  struct TEntry {
    TDSSessionEventType Type;
    std::string Id;
    TDSSessionStatus Status;
    bool operator==(const TEntry&) const = default;
  };

  void SessionEvent(TDSSessionManager&, TDSSessionEventType eventType,
                    const std::shared_ptr<TDSSession>& session) override {
    std::lock_guard guard(FLock);
    FEntries.push_back({eventType, std::string(session->Id()), session->Status()});
  }
  std::vector<TEntry> Entries() {
    std::lock_guard guard(FLock);
    return FEntries;
  }
  std::size_t Count(TDSSessionEventType eventType) {
    std::lock_guard guard(FLock);
    std::size_t count = 0;
    for (const TEntry& entry : FEntries)
      count += entry.Type == eventType;
    return count;
  }

private:
  std::mutex FLock;
  std::vector<TEntry> FEntries;
};

class SessionManagerFixture : public ::testing::Test {
protected:
  // Moves the clock and waits until the scheduler has run every check now due.
  void AdvanceAndSettle(std::chrono::milliseconds delta) {
    FClock->Advance(delta);
    ASSERT_TRUE(FManager.Scheduler().WaitUntilCaughtUp(std::chrono::seconds(5)));
  }
  std::shared_ptr<TDSSession> NewSession(std::int32_t duration = 0, const void* creator = nullptr) {
    auto session = FManager.CreateSessionOf<TDSRESTSession>("user", creator);
    session->SetDuration(duration);
    return session;
  }

  // Declared before the manager, which tells it of the sessions ended at teardown.
  TRecordingListener FListener;
  std::shared_ptr<TManualSessionClock> FClock = std::make_shared<TManualSessionClock>();
  TDSSessionManager FManager{{.Clock = FClock}};
};

} // namespace server
