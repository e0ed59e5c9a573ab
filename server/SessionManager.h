#pragma once
// The process-wide table of live sessions, the identifiers, the inactivity check and the
// session events.
//
// How the REST dispatcher uses it, per request:
//
//   auto& manager = TDSSessionManager::Instance();
//   TDSSessionManager::ClearThreadSession();
//   std::shared_ptr<TDSSession> session;
//   if (!id.empty()) {
//     session = manager.GetSession(id);
//     if (session && !session->MarkActivity()) // expired or ended: refuse with 403
//       session = nullptr;
//   } else {
//     session = manager.CreateSession(
//         [this] { return std::make_shared<TDSRESTSession>(FAuthenticationManager); },
//         userName, this);
//     session->SetDuration(1200000); // also schedules the inactivity check
//   }
//   TDSSessionManager::SetThreadSession(session);
//   ... "Pragma": "dssession=" + session->Id() + ",dssessionexpires=" + session->ExpiresIn()
//   session->PutData("RemoteIP", remoteAddress);
//   ... manager.CloseSession(session->Id()) for "/CloseSession/"
//   TDSSessionManager::ClearThreadSession();  // at the end of the request
//
// Holding the std::shared_ptr keeps a session usable for the rest of the request even when
// it is closed, terminated or ended by Stop meanwhile.

#include "server/Scheduler.h"
#include "server/Session.h"
#include "server/SessionClock.h"
#include "server/SessionTable.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace server {

enum class TDSSessionEventType { SessionCreate, SessionClose };

// Told when a session is created and when it ends (its status is then Closed).
class IDSSessionEventListener {
public:
  virtual ~IDSSessionEventListener() = default;
  virtual void SessionEvent(TDSSessionManager& sender, TDSSessionEventType eventType,
                            const std::shared_ptr<TDSSession>& session) = 0;
};

// A number drawn uniformly below bound (bound > 0) from the OS's secure random source.
std::uint32_t SecureRandomBelow(std::uint32_t bound);

struct TDSSessionManagerSettings {
  std::shared_ptr<ISessionClock> Clock = SystemSessionClock();
  // Draws one number of an identifier, below 1000000.
  std::function<std::uint32_t()> DrawIdentifierNumber = [] { return SecureRandomBelow(1000000); };
  // Starts the scheduler's worker.
  TThreadStarter StartSchedulerThread = StartThread;
  // Live sessions at most (at least 1): at the limit, creating a session first ends the one
  // idle the longest, as its inactivity check would.
  std::size_t MaxSessions = 1000000;
};

class TDSSessionManager {
public:
  using TSessionFactory = std::function<std::shared_ptr<TDSSession>()>;

  // The process's manager, created on first use. It is never destroyed, so components torn
  // down late may still remove their listeners; at exit it is shut down.
  static TDSSessionManager& Instance();

  explicit TDSSessionManager(TDSSessionManagerSettings settings = {});
  ~TDSSessionManager(); // Shutdown()
  TDSSessionManager(const TDSSessionManager&) = delete;
  TDSSessionManager& operator=(const TDSSessionManager&) = delete;

  // Builds a session with factory, gives it a new identifier, enters it in the table with
  // userName and creator, then tells the listeners. The new session is Active. The
  // factory runs outside every lock of the manager. When the session's inactivity check
  // cannot be scheduled, the session does not enter and the failure is thrown.
  std::shared_ptr<TDSSession> CreateSession(const TSessionFactory& factory, std::string userName,
                                            const void* creator = nullptr);
  template <class TSession>
  std::shared_ptr<TSession> CreateSessionOf(std::string userName, const void* creator = nullptr) {
    return std::static_pointer_cast<TSession>(
        CreateSession([] { return std::make_shared<TSession>(); }, std::move(userName), creator));
  }

  // Identifiers are compared exactly. Null when not in the table.
  std::shared_ptr<TDSSession> GetSession(std::string_view id) const;
  // End the session: out of the table, check cancelled, status Closed, listeners told.
  // False (and nothing done) when id is not in the table.
  bool CloseSession(std::string_view id);
  bool TerminateSession(std::string_view id);
  // Ends every session, or only those built for creator.
  void TerminateAllSessions();
  void TerminateAllSessions(const void* creator);
  std::size_t SessionCount() const;
  // Sessions made, and those ended to make room, since the manager started.
  struct TCounts {
    std::size_t Live = 0;
    std::uint64_t Created = 0;
    std::uint64_t Evicted = 0;
  };
  TCounts Counts() const;
  // Changes the limit of live sessions (at least 1; std::invalid_argument otherwise).
  // Lowered below the count, it is reached again as each new session ends two old ones.
  void SetMaxSessions(std::size_t maxSessions);
  std::size_t MaxSessions() const;

  // Listeners are called in the order they were added, outside every lock; one added twice
  // is called once. Exceptions they raise are swallowed. Once RemoveListener returns, no
  // call to the listener is in progress (unless it is called from a listener).
  void AddListener(IDSSessionEventListener* listener);
  void RemoveListener(IDSSessionEventListener* listener);

  // The session of the request the calling thread serves.
  static void SetThreadSession(std::shared_ptr<TDSSession> session);
  static const std::shared_ptr<TDSSession>& GetThreadSession();
  static void ClearThreadSession();

  // Ends every session, stops the scheduler and drops the listeners. Idempotent.
  void Shutdown();

  TScheduler& Scheduler() { return FScheduler; }
  const std::shared_ptr<ISessionClock>& Clock() const { return FSettings.Clock; }

private:
  friend class TDSSession;
  using TListeners = std::vector<IDSSessionEventListener*>;

  void ScheduleInactivityCheck(TDSSession& session);
  void NoteActivity(TDSSession& session);
  void LinkIdleLocked(TDSSession& session);
  void UnlinkIdleLocked(TDSSession& session);
  void PrefetchOldestLocked() const;
  // The session to end for room: never newest, the one just made.
  TDSSession* EvictionVictimLocked(const TDSSession& newest) const;
  // Draws an identifier under the table's lock and writes it to text; returns its length.
  std::size_t DrawIdentifierLocked(char (&text)[24]);
  std::shared_ptr<TDSSession> TakeLocked(std::string_view id);
  void ScheduleCheckEventLocked(TDSSession& session, const std::weak_ptr<TDSSession>& weak);
  void RunInactivityCheck(const std::weak_ptr<TDSSession>& weak);
  std::shared_ptr<TDSSession> TakeOut(std::string_view id);
  void Retire(const std::shared_ptr<TDSSession>& session);
  void RetireAll(const std::vector<std::shared_ptr<TDSSession>>& sessions);
  void Notify(TDSSessionEventType eventType, const std::shared_ptr<TDSSession>& session);

  const TDSSessionManagerSettings FSettings;

  // Guards the table, the order of idleness and the limit.
  mutable std::mutex FLock;
  TIdTable<TDSSession> FSessions;
  // The order of idleness in two segments, each from the one idle the longest to the one
  // used last, linked through the sessions: those not used since they were made, and those
  // used again. Room is made from the first while it holds any other than the newest, so a
  // flood of session-less calls, at any rate, ends only sessions of its own kind.
  struct TIdleList {
    TDSSession* Head = nullptr;
    TDSSession* Tail = nullptr;
  };
  TIdleList FUnused;
  TIdleList FReused;
  // FReused.Tail, for NoteActivity to see without the lock that a session used again and
  // again is the newest already. Written under the lock whenever the tail changes.
  std::atomic<const TDSSession*> FReusedTail{nullptr};
  TIdleList& ListOf(const TDSSession& session);
  std::size_t FMaxSessions;
  std::uint64_t FCreated = 0;
  std::uint64_t FEvicted = 0;

  std::mutex FListenersLock;
  std::condition_variable FListenersIdle;
  std::shared_ptr<const TListeners> FListeners; // replaced, never changed in place
  std::uint64_t FLastTicket = 0;                // one ticket per notification
  std::vector<std::uint64_t> FActiveTickets;    // notifications under way

  TScheduler FScheduler;
};

} // namespace server
