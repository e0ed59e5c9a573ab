#include "server/SessionManager.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <system_error>

namespace server {

namespace {

thread_local std::shared_ptr<TDSSession> threadSession;
// How deep the calling thread is inside listener calls.
thread_local int notifyDepth = 0;

constexpr std::uint32_t IdentifierRange = 1000000;

// Writes "%d.%d.%d" into out, which holds at least 20 characters; returns the length.
std::size_t FormatIdentifier(const std::uint32_t (&numbers)[3], char* out) {
  char* end = out;
  for (int i = 0; i < 3; ++i) {
    if (i > 0)
      *end++ = '.';
    end = std::to_chars(end, out + 20, numbers[i]).ptr;
  }
  return static_cast<std::size_t>(end - out);
}

} // namespace

std::uint32_t SecureRandomBelow(std::uint32_t bound) {
  if (bound == 0)
    throw std::invalid_argument("SecureRandomBelow: bound is 0");
  // A system call per number is slow and would be made under the table's lock: each thread
  // keeps a small supply of the OS's random words.
  thread_local std::uint32_t supply[64];
  thread_local std::size_t used = std::size(supply);
  // Values at or above the last whole multiple of bound would favour the low numbers.
  const std::uint32_t limit = UINT32_MAX - (UINT32_MAX % bound + 1) % bound;
  for (;;) {
    if (used == std::size(supply)) {
      const ssize_t got = getrandom(supply, sizeof supply, 0);
      if (got != static_cast<ssize_t>(sizeof supply)) {
        if (got < 0 && errno == EINTR)
          continue;
        throw std::system_error(got < 0 ? errno : EIO, std::generic_category(), "getrandom");
      }
      used = 0;
    }
    const std::uint32_t value = supply[used];
    supply[used++] = 0; // a word is used once
    if (value <= limit)
      return value % bound;
  }
}

// --- instance and life cycle ---

TDSSessionManager& TDSSessionManager::Instance() {
  static TDSSessionManager* const instance = new TDSSessionManager();
  struct TShutdownAtExit {
    ~TShutdownAtExit() { instance->Shutdown(); }
  };
  static TShutdownAtExit shutdownAtExit;
  return *instance;
}

TDSSessionManager::TDSSessionManager(TDSSessionManagerSettings settings)
    : FSettings(std::move(settings)), FMaxSessions(FSettings.MaxSessions),
      FListeners(std::make_shared<const TListeners>()),
      FScheduler(FSettings.Clock, FSettings.StartSchedulerThread) {
  if (FMaxSessions == 0)
    throw std::invalid_argument("the session limit is 0");
}

TDSSessionManager::~TDSSessionManager() {
  Shutdown();
}

void TDSSessionManager::Shutdown() {
  TerminateAllSessions();
  FScheduler.Shutdown();
  std::lock_guard guard(FListenersLock);
  FListeners = std::make_shared<const TListeners>();
}

// --- the table ---

std::shared_ptr<TDSSession> TDSSessionManager::CreateSession(const TSessionFactory& factory,
                                                             std::string userName,
                                                             const void* creator) {
  // The first identifier is drawn before the session is built, so that its bucket is on
  // its way while the factory runs.
  char text[24];
  std::size_t length;
  {
    std::lock_guard guard(FLock);
    length = DrawIdentifierLocked(text);
    FSessions.Prefetch({text, length});
  }
  // The factory is the caller's code: it runs with no lock held, so it may use the session
  // and the manager as it likes.
  std::shared_ptr<TDSSession> session = factory();
  if (!session)
    throw std::logic_error("session factory returned no session");
  TDSSession& s = *session;
  // Nobody else sees the session until it is in the table: its fields are set without its
  // lock.
  s.FClock = FSettings.Clock;
  s.FCreator = creator;
  s.FUserName = std::move(userName);
  s.FStartTime = s.FClock->Now();
  s.FStatus = TDSSessionStatus::Idle;
  s.FLastActivity = s.FClock->TickCount();
  s.FStatus = TDSSessionStatus::Active;
  s.FManager = this;
  // At the limit, the sessions idle the longest make room; two at most, so that a lowered
  // limit is reached again without a long stop here.
  std::shared_ptr<TDSSession> displaced[2];
  {
    std::lock_guard guard(FLock);
    // The table's key views the identifier inside the session, so it is written there
    // first and one lookup both checks and enters it.
    for (;;) {
      std::copy_n(text, length, s.FId.data());
      s.FIdLength = static_cast<std::uint8_t>(length);
      if (FSessions.TryInsert(session))
        break;
      length = DrawIdentifierLocked(text);
    }
    s.FInTable = true;
    ++FCreated;
    LinkIdleLocked(s);
    for (auto& oldest : displaced)
      if (FSessions.Size() > FMaxSessions)
        if (TDSSession* victim = EvictionVictimLocked(s)) {
          oldest = TakeLocked(victim->Id());
          ++FEvicted;
        }
    if (displaced[0])
      PrefetchOldestLocked();
  }
  // Ended as if their inactivity check had found them idle: their next request is refused.
  for (const auto& oldest : displaced)
    if (oldest)
      Retire(oldest);
  // A session the factory gave a duration gets its inactivity check here, where the
  // session is at hand without a second lookup in the table.
  try {
    std::lock_guard guard(s.Lock());
    if (s.FDuration > 0 && !s.FEnded && !s.FInactivityCheck)
      ScheduleCheckEventLocked(s, session);
  } catch (...) {
    // No check means the session would never be ended: it does not enter at all.
    {
      std::lock_guard guard(FLock);
      const auto* found = FSessions.Find(s.Id());
      if (found && *found == session)
        TakeLocked(s.Id());
    }
    std::lock_guard guard(s.Lock());
    s.FEnded = true;
    s.FManager = nullptr;
    s.FStatus = TDSSessionStatus::Closed;
    throw;
  }
  Notify(TDSSessionEventType::SessionCreate, session);
  return session;
}

std::size_t TDSSessionManager::DrawIdentifierLocked(char (&text)[24]) {
  std::uint32_t numbers[3];
  for (auto& number : numbers)
    number = FSettings.DrawIdentifierNumber() % IdentifierRange;
  return FormatIdentifier(numbers, text);
}

std::shared_ptr<TDSSession> TDSSessionManager::GetSession(std::string_view id) const {
  std::lock_guard guard(FLock);
  const auto* found = FSessions.Find(id);
  return found ? *found : nullptr;
}

std::size_t TDSSessionManager::SessionCount() const {
  std::lock_guard guard(FLock);
  return FSessions.Size();
}

TDSSessionManager::TCounts TDSSessionManager::Counts() const {
  std::lock_guard guard(FLock);
  return {FSessions.Size(), FCreated, FEvicted};
}

void TDSSessionManager::SetMaxSessions(std::size_t maxSessions) {
  if (maxSessions == 0)
    throw std::invalid_argument("the session limit is 0");
  std::lock_guard guard(FLock);
  FMaxSessions = maxSessions;
}

std::size_t TDSSessionManager::MaxSessions() const {
  std::lock_guard guard(FLock);
  return FMaxSessions;
}

std::shared_ptr<TDSSession> TDSSessionManager::TakeOut(std::string_view id) {
  std::lock_guard guard(FLock);
  return TakeLocked(id);
}

std::shared_ptr<TDSSession> TDSSessionManager::TakeLocked(std::string_view id) {
  std::shared_ptr<TDSSession> session = FSessions.Take(id);
  if (session) {
    UnlinkIdleLocked(*session);
    session->FInTable = false;
  }
  return session;
}

// --- the order of idleness ---

// At the limit every new session ends the one idle the longest, which among a million was
// last touched long ago. The next one's bucket, and the one after it, are fetched a call
// ahead, so the memory works while the requests go on instead of while they wait.
void TDSSessionManager::PrefetchOldestLocked() const {
  const TDSSession* oldest = FUnused.Head ? FUnused.Head : FReused.Head;
  if (!oldest)
    return;
  // Fetched by the previous call: at hand.
  FSessions.Prefetch(oldest->Id());
  if (const TDSSession* next = oldest->FIdleNext) {
    // With the allocation's head, where the control block and the allocator's header are.
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(next) - 64;
    for (std::size_t offset = 0; offset < sizeof(TDSRESTSession) + 64; offset += 64)
      __builtin_prefetch(reinterpret_cast<const void*>(start + offset));
  }
}

TDSSessionManager::TIdleList& TDSSessionManager::ListOf(const TDSSession& session) {
  return session.FReused ? FReused : FUnused;
}

TDSSession* TDSSessionManager::EvictionVictimLocked(const TDSSession& newest) const {
  if (FUnused.Head && FUnused.Head != &newest)
    return FUnused.Head;
  if (FReused.Head)
    return FReused.Head;
  return nullptr; // newest is the only session
}

void TDSSessionManager::LinkIdleLocked(TDSSession& session) {
  TIdleList& list = ListOf(session);
  session.FIdlePrev = list.Tail;
  session.FIdleNext = nullptr;
  (list.Tail ? list.Tail->FIdleNext : list.Head) = &session;
  list.Tail = &session;
  FReusedTail.store(FReused.Tail, std::memory_order_release);
}

void TDSSessionManager::UnlinkIdleLocked(TDSSession& session) {
  TIdleList& list = ListOf(session);
  (session.FIdlePrev ? session.FIdlePrev->FIdleNext : list.Head) = session.FIdleNext;
  (session.FIdleNext ? session.FIdleNext->FIdlePrev : list.Tail) = session.FIdlePrev;
  session.FIdlePrev = session.FIdleNext = nullptr;
  FReusedTail.store(FReused.Tail, std::memory_order_release);
}

void TDSSessionManager::NoteActivity(TDSSession& session) {
  if (FReusedTail.load(std::memory_order_acquire) == &session)
    return; // the newest already, or made so by a call at the same time as this one
  std::lock_guard guard(FLock);
  if (!session.FInTable || FReused.Tail == &session)
    return;
  UnlinkIdleLocked(session);
  session.FReused = true;
  LinkIdleLocked(session);
}

bool TDSSessionManager::CloseSession(std::string_view id) {
  std::shared_ptr<TDSSession> session = TakeOut(id);
  if (!session)
    return false;
  Retire(session);
  return true;
}

bool TDSSessionManager::TerminateSession(std::string_view id) {
  return CloseSession(id);
}

void TDSSessionManager::TerminateAllSessions() {
  std::vector<std::shared_ptr<TDSSession>> taken;
  {
    std::lock_guard guard(FLock);
    taken = FSessions.TakeAll();
    for (const auto& session : taken) {
      session->FInTable = false;
      session->FIdlePrev = session->FIdleNext = nullptr;
    }
    FUnused = FReused = {};
    FReusedTail.store(nullptr, std::memory_order_release);
  }
  RetireAll(taken);
}

void TDSSessionManager::TerminateAllSessions(const void* creator) {
  std::vector<std::shared_ptr<TDSSession>> taken;
  {
    std::lock_guard guard(FLock);
    taken = FSessions.TakeUnless(
        [creator](const TDSSession& session) { return session.FCreator != creator; });
    for (const auto& session : taken) {
      UnlinkIdleLocked(*session);
      session->FInTable = false;
    }
  }
  RetireAll(taken);
}

// Retire for many sessions at once: their checks are cancelled together.
void TDSSessionManager::RetireAll(const std::vector<std::shared_ptr<TDSSession>>& sessions) {
  std::vector<TScheduledEvent> checks;
  checks.reserve(sessions.size());
  for (const auto& session : sessions) {
    std::lock_guard guard(session->Lock());
    session->FEnded = true; // from here on, a check that runs leaves it alone
    session->FManager = nullptr;
    if (session->FInactivityCheck)
      checks.push_back(session->FInactivityCheck);
    session->FInactivityCheck = {};
    session->FStatus = TDSSessionStatus::Closed;
  }
  FScheduler.CancelEvents(std::move(checks));
  for (const auto& session : sessions) {
    Notify(TDSSessionEventType::SessionClose, session);
    if (threadSession == session)
      threadSession.reset();
  }
}

// Ends a session already taken out of the table; called outside the table's lock.
void TDSSessionManager::Retire(const std::shared_ptr<TDSSession>& session) {
  {
    std::lock_guard guard(session->Lock());
    session->FEnded = true;
    session->FManager = nullptr;
    FScheduler.CancelEvent(session->FInactivityCheck);
    session->FInactivityCheck = {};
    session->FStatus = TDSSessionStatus::Closed;
  }
  Notify(TDSSessionEventType::SessionClose, session);
  if (threadSession == session)
    threadSession.reset();
}

// --- inactivity check ---

void TDSSessionManager::ScheduleInactivityCheck(TDSSession& session) {
  // The table's lock and the session's are never held together.
  std::shared_ptr<TDSSession> entry;
  {
    std::lock_guard guard(FLock);
    const auto* found = FSessions.Find(session.Id());
    if (!found || found->get() != &session)
      return;
    entry = *found;
  }
  std::lock_guard guard(session.Lock());
  if (session.FEnded)
    return;
  // The new check goes in before the old one is cancelled: when it cannot, the session
  // keeps the check it had.
  const TScheduledEvent previous = session.FInactivityCheck;
  if (session.FDuration > 0)
    ScheduleCheckEventLocked(session, entry);
  else
    session.FInactivityCheck = {};
  FScheduler.CancelEvent(previous);
}

void TDSSessionManager::ScheduleCheckEventLocked(TDSSession& session,
                                                 const std::weak_ptr<TDSSession>& weak) {
  // The event holds the session weakly: a pending check never keeps an ended one alive.
  session.FInactivityCheck = FScheduler.AddEvent(std::chrono::milliseconds(session.FDuration),
                                                 [this, weak] { RunInactivityCheck(weak); });
}

void TDSSessionManager::RunInactivityCheck(const std::weak_ptr<TDSSession>& weak) {
  std::shared_ptr<TDSSession> session = weak.lock();
  if (!session)
    return;
  {
    std::lock_guard guard(session->Lock());
    session->FInactivityCheck = {};
    // Without a duration there is nothing to check, and rescheduling would spin.
    if (session->FEnded || session->FDuration <= 0)
      return;
    if (session->ElapsedLocked() <= static_cast<std::uint32_t>(session->FDuration)) {
      ScheduleCheckEventLocked(*session, weak);
      return;
    }
    session->FStatus = TDSSessionStatus::Terminated;
  }
  // Only the table's own entry is ended: the identifier may have been closed meanwhile.
  {
    std::lock_guard guard(FLock);
    const auto* found = FSessions.Find(session->Id());
    if (!found || *found != session)
      return;
    TakeLocked(session->Id());
  }
  Retire(session);
}

// --- listeners ---

void TDSSessionManager::AddListener(IDSSessionEventListener* listener) {
  std::lock_guard guard(FListenersLock);
  if (std::find(FListeners->begin(), FListeners->end(), listener) != FListeners->end())
    return;
  auto listeners = std::make_shared<TListeners>(*FListeners);
  listeners->push_back(listener);
  FListeners = std::move(listeners);
}

void TDSSessionManager::RemoveListener(IDSSessionEventListener* listener) {
  std::unique_lock lock(FListenersLock);
  auto listeners = std::make_shared<TListeners>(*FListeners);
  std::erase(*listeners, listener);
  FListeners = std::move(listeners);
  // Calls that began before this point may still reach the listener: wait for them, unless
  // this thread is making one (it would wait for itself).
  if (notifyDepth > 0)
    return;
  const std::uint64_t removedAt = FLastTicket;
  FListenersIdle.wait(lock, [&] {
    return std::none_of(FActiveTickets.begin(), FActiveTickets.end(),
                        [&](std::uint64_t ticket) { return ticket <= removedAt; });
  });
}

void TDSSessionManager::Notify(TDSSessionEventType eventType,
                               const std::shared_ptr<TDSSession>& session) {
  std::shared_ptr<const TListeners> listeners;
  std::uint64_t ticket;
  {
    std::lock_guard guard(FListenersLock);
    if (FListeners->empty())
      return;
    listeners = FListeners;
    ticket = ++FLastTicket;
    FActiveTickets.push_back(ticket);
  }
  ++notifyDepth;
  for (IDSSessionEventListener* listener : *listeners) {
    try {
      listener->SessionEvent(*this, eventType, session);
    } catch (...) {
      // One failing listener must not keep the others from hearing of the event.
    }
  }
  --notifyDepth;
  std::lock_guard guard(FListenersLock);
  std::erase(FActiveTickets, ticket);
  FListenersIdle.notify_all();
}

// --- the thread's session ---

void TDSSessionManager::SetThreadSession(std::shared_ptr<TDSSession> session) {
  threadSession = std::move(session);
}

const std::shared_ptr<TDSSession>& TDSSessionManager::GetThreadSession() {
  return threadSession;
}

void TDSSessionManager::ClearThreadSession() {
  threadSession.reset();
}

} // namespace server
