/*
 * Keeps the state of one client session: its status and expiry, keyed data, roles and stored
 * results. Requests renew the session through Renew, which applies the expiry rule before it moves
 * the last activity forward, then tells the manager. Session state is guarded by a mutex picked
 * from a shared pool, while the result cache has its own lock and adds its byte count to a
 * process-wide total. Objects taken out of a session are mostly handed to a variable that outlives
 * the lock guard, so their destructors run unlocked.
 */
#include "server/Session.h"

#include <atomic>

#include "server/SessionManager.h"

#include <algorithm>
#include <utility>

namespace server {

namespace {

std::string LowerKey(std::string_view key) {
  std::string lower(key);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

bool IsLive(TDSSessionStatus status) {
  return status == TDSSessionStatus::Active || status == TDSSessionStatus::Idle ||
         status == TDSSessionStatus::Connected;
}

// The alignment puts neighbouring mutexes of the pool at least 64 bytes apart, so threads locking
// different ones do not contend for one cache line.
struct alignas(64) TPaddedMutex {
  std::mutex Mutex;
};

} // namespace

// --- TSessionResultCache ---

namespace {
// Atomic because the caches that change it hold different locks.
std::atomic<std::uint64_t> CachedBytesOfAllSessions{0};
} // namespace

// Gives back what the cache still counted; otherwise the total would keep the bytes of dead
// sessions and AddBytes would refuse too early.
TSessionResultCache::~TSessionResultCache() {
  CachedBytesOfAllSessions -= FBytes;
}

std::uint64_t TSessionResultCache::TotalBytes() {
  return CachedBytesOfAllSessions;
}

int TSessionResultCache::AddItem(std::shared_ptr<TSessionCacheItem> item) {
  std::lock_guard guard(FLock);
  const int number = FNextNumber++;
  // The entry starts with zero bytes; its size is counted only through AddBytes.
  FItems.push_back({number, std::move(item)});
  return number;
}

std::shared_ptr<TSessionCacheItem> TSessionResultCache::GetItem(int number) const {
  std::lock_guard guard(FLock);
  for (const auto& entry : FItems)
    if (entry.Number == number)
      return entry.Item;
  return nullptr;
}

bool TSessionResultCache::RemoveItem(int number) {
  // Declared before the guard, so it is destroyed after the unlock and the item's destructor may
  // use this cache without deadlock.
  std::shared_ptr<TSessionCacheItem> removed;
  std::lock_guard guard(FLock);
  auto found = std::find_if(FItems.begin(), FItems.end(),
                            [number](const TEntry& entry) { return entry.Number == number; });
  if (found == FItems.end())
    return false;
  removed = std::move(found->Item);
  FBytes -= found->Bytes;
  CachedBytesOfAllSessions -= found->Bytes;
  FItems.erase(found);
  return true;
}

void TSessionResultCache::ClearItems() {
  std::vector<TEntry> removed;
  std::lock_guard guard(FLock);
  removed.swap(FItems);
  CachedBytesOfAllSessions -= FBytes;
  FBytes = 0;
}

std::vector<int> TSessionResultCache::ItemNumbers() const {
  std::lock_guard guard(FLock);
  std::vector<int> numbers;
  numbers.reserve(FItems.size());
  for (const auto& entry : FItems)
    numbers.push_back(entry.Number);
  return numbers;
}

bool TSessionResultCache::AddBytes(int number, std::size_t bytes, std::uint64_t limit,
                                   std::uint64_t totalLimit) {
  std::lock_guard guard(FLock);
  auto found = std::find_if(FItems.begin(), FItems.end(),
                            [number](const TEntry& entry) { return entry.Number == number; });
  // Reaching the limit exactly is allowed: with limit 100 and 90 bytes held, 10 more pass and 11
  // are refused.
  if (found == FItems.end() || (limit && FBytes + bytes > limit))
    return false;
  // Taken first and given back when over, so two sessions never pass the bound together.
  if (CachedBytesOfAllSessions.fetch_add(bytes) + bytes > totalLimit && totalLimit) {
    // With totalLimit 1000 and 950 held, two sessions adding 40 each see 990 and 1030; the second
    // gives its 40 back.
    CachedBytesOfAllSessions -= bytes;
    return false;
  }
  // The entry and the cache grow by the same amount, so RemoveItem can later subtract exactly what
  // the item added.
  found->Bytes += bytes;
  FBytes += bytes;
  return true;
}

std::uint64_t TSessionResultCache::Bytes() const {
  std::lock_guard guard(FLock);
  return FBytes;
}

// --- TDSSession ---

TDSSession::TDSSession() : FClock(SystemSessionClock()) {
  FStartTime = FClock->Now();
  FLastActivity = FClock->TickCount();
  FStatus = TDSSessionStatus::Active;
}

TDSSession::~TDSSession() = default;

// Two sessions can map to the same mutex, which is not recursive, so locking a second session
// while holding one could deadlock.
std::mutex& TDSSession::Lock() const {
  static TPaddedMutex pool[64];
  // Fibonacci hashing spreads sessions allocated at a fixed stride over the whole pool.
  const auto address = reinterpret_cast<std::uintptr_t>(this);
  // The shift keeps the top 6 of 64 bits, an index from 0 to 63; a different pool size needs a
  // different shift.
  return pool[(address * 0x9E3779B97F4A7C15ull) >> 58].Mutex;
}

std::chrono::system_clock::time_point TDSSession::StartTime() const {
  std::lock_guard guard(Lock());
  return FStartTime;
}

std::uint32_t TDSSession::LastActivity() const {
  return FLastActivity.load(std::memory_order_relaxed);
}

// For example, a last activity at 0xFFFFFFF0 and a tick of 0x10 give 32 milliseconds.
std::uint32_t TDSSession::ElapsedLocked() const {
  // Unsigned subtraction: correct across the wrap of the 32-bit tick.
  return FClock->TickCount() - FLastActivity;
}

// Expiry is recorded when the status is asked for, hence the mutable FStatus. With a duration of
// 1000, a session idle for 1000 is still live and one idle for 1001 is Expired. Ended statuses are
// left as they are.
TDSSessionStatus TDSSession::StatusLocked() const {
  if (IsLive(FStatus) && FDuration > 0 && ElapsedLocked() > static_cast<std::uint32_t>(FDuration))
    FStatus = TDSSessionStatus::Expired;
  return FStatus;
}

TDSSessionStatus TDSSession::Status() const {
  std::lock_guard guard(Lock());
  return StatusLocked();
}

bool TDSSession::IsValid() const {
  return IsLive(Status());
}

bool TDSSession::MarkActivity() {
  return Renew(false);
}

bool TDSSession::BeginRequest() {
  return Renew(true);
}

bool TDSSession::Renew(bool releaseStoredResult) {
  std::shared_ptr<void> released; // freed after the lock
  TDSSessionManager* manager;
  {
    std::lock_guard guard(Lock());
    // Must come before the new activity time is set, or an overdue session would look fresh and be
    // revived.
    if (!IsLive(StatusLocked()))
      return false;
    FStatus = TDSSessionStatus::Active;
    FLastActivity = FClock->TickCount();
    // Copied here because the manager is called after the unlock: its table lock must not be
    // combined with a session lock.
    manager = FManager;
    if (releaseStoredResult && FExtras)
      released.swap(FExtras->StoredResult);
  }
  if (manager != nullptr)
    manager->NoteActivity(*this);
  return true;
}

std::int32_t TDSSession::ExpiresIn() const {
  const std::int32_t duration = FDuration.load(std::memory_order_relaxed);
  if (duration <= 0)
    return 0;
  const std::uint32_t elapsed =
      FClock->TickCount() - FLastActivity.load(std::memory_order_relaxed);
  const auto limit = static_cast<std::uint32_t>(duration);
  // Comparing first keeps the unsigned subtraction from wrapping: of 1000, 400 elapsed leaves 600,
  // and 1200 gives 0.
  return elapsed >= limit ? 0 : static_cast<std::int32_t>(limit - elapsed);
}

std::int32_t TDSSession::Duration() const {
  return FDuration.load(std::memory_order_relaxed);
}

void TDSSession::SetDuration(std::int32_t milliseconds) {
  TDSSessionManager* manager;
  std::int32_t previous;
  {
    std::lock_guard guard(Lock());
    // Stored before scheduling, since the manager is handed only the session.
    previous = FDuration.exchange(milliseconds);
    manager = FManager;
  }
  if (manager == nullptr)
    return;
  try {
    manager->ScheduleInactivityCheck(*this);
  } catch (...) {
    // The check of the old duration is still in place.
    std::lock_guard guard(Lock());
    // Restores the old value only if no other call has set a different duration meanwhile.
    if (FDuration == milliseconds)
      FDuration = previous;
    throw;
  }
}

// Returns a copy, so the caller holds nothing the lock guards. An absent key and an empty value
// look alike here; HasData tells them apart.
std::string TDSSession::GetData(std::string_view key) const {
  const std::string lower = LowerKey(key);
  std::lock_guard guard(Lock());
  for (const auto& [name, value] : FData)
    if (name == lower)
      return value;
  return {};
}

bool TDSSession::HasData(std::string_view key) const {
  const std::string lower = LowerKey(key);
  std::lock_guard guard(Lock());
  return std::any_of(FData.begin(), FData.end(),
                     [&](const auto& entry) { return entry.first == lower; });
}

void TDSSession::PutData(std::string_view key, std::string value) {
  std::string lower = LowerKey(key);
  std::lock_guard guard(Lock());
  for (auto& [name, oldValue] : FData) {
    if (name == lower) {
      // The old value leaves in the parameter and is freed after the unlock.
      oldValue.swap(value);
      return;
    }
  }
  FData.emplace_back(std::move(lower), std::move(value));
}

void TDSSession::RemoveData(std::string_view key) {
  const std::string lower = LowerKey(key);
  std::lock_guard guard(Lock());
  auto found = std::find_if(FData.begin(), FData.end(),
                            [&](const auto& entry) { return entry.first == lower; });
  if (found != FData.end())
    FData.erase(found);
}

// The caller must hold the session's lock, or two threads could both create the extras.
TDSSession::TExtras& TDSSession::ExtrasLocked() {
  if (!FExtras)
    FExtras = std::make_unique<TExtras>();
  return *FExtras;
}

// Unlike data keys, these are compared exactly, case included.
std::shared_ptr<void> TDSSession::KeptObject(std::string_view key,
                                             const std::function<std::shared_ptr<void>()>& make) {
  auto find = [&]() -> std::shared_ptr<void> {
    if (FExtras)
      for (const auto& [name, object] : FExtras->KeptObjects)
        if (name == key)
          return object;
    return nullptr;
  };
  {
    std::lock_guard guard(Lock());
    if (auto kept = find())
      return kept;
  }
  std::shared_ptr<void> made = make();
  std::lock_guard guard(Lock());
  // Another call may have stored its object while make ran; that one wins, and ours is dropped
  // after the unlock.
  if (auto kept = find())
    return kept;
  ExtrasLocked().KeptObjects.emplace_back(std::string(key), made);
  return made;
}

std::vector<std::string> TDSSession::UserRoles() const {
  std::lock_guard guard(Lock());
  return FExtras ? FExtras->Roles : std::vector<std::string>{};
}

void TDSSession::SetUserRoles(std::vector<std::string> roles) {
  std::lock_guard guard(Lock());
  ExtrasLocked().Roles.swap(roles);
}

// The reference is used after this lock is released; the cache's own lock guards it from then on.
TSessionResultCache& TDSSession::ResultCache() {
  std::lock_guard guard(Lock());
  return ExtrasLocked().Cache;
}

void TDSSession::StoreResult(std::shared_ptr<void> result) {
  std::lock_guard guard(Lock());
  ExtrasLocked().StoredResult.swap(result);
}

std::shared_ptr<void> TDSSession::StoredResult() const {
  std::lock_guard guard(Lock());
  return FExtras ? FExtras->StoredResult : nullptr;
}

void TDSSession::ReleaseStoredResult() {
  // Outlives the guard, so a result whose destructor calls back into the session does not meet a
  // held lock.
  std::shared_ptr<void> released;
  std::lock_guard guard(Lock());
  if (FExtras)
    released.swap(FExtras->StoredResult);
}

} // namespace server
