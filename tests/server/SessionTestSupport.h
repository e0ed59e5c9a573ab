#pragma once
// A session manager on a manual clock, for the session and manager tests.

#include "server/SessionManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace server {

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
