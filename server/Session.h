#pragma once
// The server-side record of one REST client. Sessions are created and ended only by the
// session manager (SessionManager.h) and shared through std::shared_ptr, so a session
// ended while a request still holds it stays usable until that request lets go.
//
// All members are thread-safe: two requests of one session may run at the same time.

#include "server/Scheduler.h"
#include "server/SessionClock.h"
#include "server/SessionTable.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

class TDSSessionManager;
class TDSAuthenticationManager; // checks the credentials of new sessions (AuthenticationManager.h)

enum class TDSSessionStatus : std::uint8_t { Active, Closed, Idle, Terminated, Connected, Expired };

// One entry of a session's result cache. The cache context derives the stored form of a
// call's results (its commands and their parameters) from it.
struct TSessionCacheItem {
  virtual ~TSessionCacheItem() = default;
};

// Results kept for the cache context, numbered from 0 in the order they were added; a
// number is never reused. Guarded by its own lock: a cache request may read it while
// another request of the session adds to it.
class TSessionResultCache {
public:
  int AddItem(std::shared_ptr<TSessionCacheItem> item);
  std::shared_ptr<TSessionCacheItem> GetItem(int number) const; // null when absent
  bool RemoveItem(int number);
  void ClearItems();
  // The numbers of the items, in order.
  std::vector<int> ItemNumbers() const;
  TSessionResultCache() = default;
  ~TSessionResultCache();
  TSessionResultCache(const TSessionResultCache&) = delete;
  TSessionResultCache& operator=(const TSessionResultCache&) = delete;

  // Counts bytes more against item number; false, and nothing counted, when the cache
  // would then hold more than limit bytes, or every session's cache together more than
  // totalLimit (0: no limit), or when the item is gone.
  bool AddBytes(int number, std::size_t bytes, std::uint64_t limit, std::uint64_t totalLimit = 0);
  std::uint64_t Bytes() const;
  // What every session's cache holds together.
  static std::uint64_t TotalBytes();

private:
  struct TEntry {
    int Number;
    std::shared_ptr<TSessionCacheItem> Item;
    std::size_t Bytes = 0;
  };
  mutable std::mutex FLock;
  std::vector<TEntry> FItems;
  int FNextNumber = 0;
  std::uint64_t FBytes = 0;
};

class TDSSession : public TIdTableEntry<TDSSession> {
public:
  TDSSession();
  virtual ~TDSSession();
  TDSSession(const TDSSession&) = delete;
  TDSSession& operator=(const TDSSession&) = delete;

  // The identifier, "%d.%d.%d"; empty until the manager has entered the session.
  std::string_view Id() const { return {FId.data(), FIdLength}; }
  const std::string& UserName() const { return FUserName; }
  std::chrono::system_clock::time_point StartTime() const;
  // Tick of the last use.
  std::uint32_t LastActivity() const;

  // Applies the expiry rule first: a session idle for more than its duration is Expired.
  TDSSessionStatus Status() const;
  // Status is Active, Idle or Connected.
  bool IsValid() const;
  // Renews a valid session (status Active, last activity now; the manager then counts
  // it as the one idle the shortest) and returns true; an expired or ended session is
  // never revived and false is returned.
  bool MarkActivity();
  // MarkActivity for a request, which also lets the result the previous request stored go
  // (ReleaseStoredResult), under one taking of the lock.
  bool BeginRequest();
  // Milliseconds left before the session expires: duration minus the time since the last
  // activity, or 0 when that much has passed (always 0 without a duration).
  std::int32_t ExpiresIn() const;

  // Inactivity limit in milliseconds; 0 means none.
  std::int32_t Duration() const;
  // A duration above 0 (re)schedules the inactivity check, which ends the session once it
  // has been idle for longer than the duration. When the new check cannot be scheduled,
  // the failure is thrown and the duration and check stay as they were.
  void SetDuration(std::int32_t milliseconds);

  // Data keys are compared in ASCII lower case; putting a key replaces its value.
  std::string GetData(std::string_view key) const; // empty when absent
  bool HasData(std::string_view key) const;
  void PutData(std::string_view key, std::string value);
  void RemoveData(std::string_view key);

  std::vector<std::string> UserRoles() const;
  void SetUserRoles(std::vector<std::string> roles);

  // The object kept under key for the rest of the session: make's on first use, the same
  // one afterwards. make runs without the session's lock; when two calls race, one object
  // is kept and the other dropped. Kept objects go when the session object does.
  std::shared_ptr<void> KeptObject(std::string_view key,
                                   const std::function<std::shared_ptr<void>()>& make);

  TSessionResultCache& ResultCache();
  // A result kept until the session's next request.
  void StoreResult(std::shared_ptr<void> result);
  std::shared_ptr<void> StoredResult() const;
  void ReleaseStoredResult();

  // Whoever asked the manager to create the session (for TerminateAllSessions(creator)).
  const void* Creator() const { return FCreator; }

private:
  friend class TDSSessionManager;

  // Rarely used parts, allocated on first use to keep live sessions small.
  struct TExtras {
    std::vector<std::string> Roles;
    TSessionResultCache Cache;
    std::shared_ptr<void> StoredResult;
    std::vector<std::pair<std::string, std::shared_ptr<void>>> KeptObjects;
  };

  TDSSessionStatus StatusLocked() const;
  std::uint32_t ElapsedLocked() const;
  bool Renew(bool releaseStoredResult);
  TExtras& ExtrasLocked();

  // Sessions share a pool of locks, picked by address, to stay small. No code holds two of
  // them at once, nor one together with the manager's table lock.
  std::mutex& Lock() const;

  // Read when a tag in the table matches: near the start of the object.
  std::uint8_t FIdLength = 0;
  std::array<char, 21> FId{};
  // The manager's order of idleness, guarded by its table lock.
  bool FInTable = false;
  bool FReused = false; // used again since it was made: in the manager's second segment
  TDSSession* FIdlePrev = nullptr;
  TDSSession* FIdleNext = nullptr;

  std::shared_ptr<ISessionClock> FClock;
  TDSSessionManager* FManager = nullptr; // cleared when the session ends
  const void* FCreator = nullptr;
  std::string FUserName;
  std::vector<std::pair<std::string, std::string>> FData;
  std::unique_ptr<TExtras> FExtras;
  std::chrono::system_clock::time_point FStartTime;
  TScheduledEvent FInactivityCheck;
  // Written under the lock; ExpiresIn, which every answer in the session reads, reads
  // them without it.
  std::atomic<std::uint32_t> FLastActivity{0};
  std::atomic<std::int32_t> FDuration{0};
  mutable TDSSessionStatus FStatus = TDSSessionStatus::Idle;
  bool FEnded = false;
};

// A session that may be checked by an authentication manager.
class TDSAuthSession : public TDSSession {
public:
  explicit TDSAuthSession(TDSAuthenticationManager* authManager = nullptr)
      : FAuthManager(authManager) {}
  TDSAuthenticationManager* AuthManager() const { return FAuthManager; }

private:
  TDSAuthenticationManager* FAuthManager;
};

// The session of a REST client.
class TDSRESTSession : public TDSAuthSession {
public:
  using TDSAuthSession::TDSAuthSession;
};

} // namespace server
