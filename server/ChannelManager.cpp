/*
 * Passes messages from server code to registered client callbacks over long polls or streams.
 * Register creates a client with its token and lists it under its channels; Broadcast and Notify
 * put messages through Enqueue, which numbers them, and DeliverNext hands them to the waiter that
 * Wait has set. A timer thread runs Expire to end polls, send heartbeats and release clients that
 * stay away. FLock guards clients, channels and listeners; listener calls are collected while it
 * is held and made by Run once it is free, whereas waiters are called under it.
 */
#include "server/ChannelManager.h"

#include <algorithm>
#include <utility>

#include "server/Json.h"
#include "server/SessionManager.h"

namespace server {

namespace {

// Time-outs and releases are looked at this often; a long poll ends at most this late.
constexpr auto TimerTick = std::chrono::milliseconds(250);

} // namespace

std::string DeliveryJSON(const TChannelDelivery& delivery) {
  switch (delivery.Kind) {
  case TChannelDelivery::TimedOut:
    return R"({"pollAgain":true})";
  case TChannelDelivery::Released:
    return R"({"closed":true})";
  case TChannelDelivery::Heartbeat:
    return "{}";
  case TChannelDelivery::Message:
    break;
  }
  const TChannelMessage& message = delivery.Message_;
  std::string text =
      "{\"id\":" + std::to_string(message.Id) + ",\"channel\":" + QuoteJSONString(message.Channel);
  if (!message.CallbackId.empty())
    text += ",\"callbackId\":" + QuoteJSONString(message.CallbackId);
  if (message.Notify)
    text += ",\"notify\":true";
  // Data goes in as it stands, so it must already be JSON text: message 7 on "news" with data 5
  // and nothing lost gives {"id":7,"channel":"news","lost":0,"data":5}.
  text += ",\"lost\":" + std::to_string(delivery.Lost) + ",\"data\":" + message.Data + "}";
  return text;
}

// The heartbeat starts with a colon, which event-stream clients skip as a comment, and the blank
// line ends each event. A time-out or a release has no event and gives empty text.
std::string DeliveryEventText(const TChannelDelivery& delivery) {
  switch (delivery.Kind) {
  case TChannelDelivery::Heartbeat:
    return ": keep-alive\n\n";
  case TChannelDelivery::Message:
    break;
  default:
    return {};
  }
  // The JSON text holds no line break outside its strings, where it is escaped.
  return "id: " + std::to_string(delivery.Message_.Id) +
         "\nevent: " + (delivery.Message_.Notify ? "notify" : "broadcast") +
         "\ndata: " + DeliveryJSON(delivery) + "\n\n";
}

TChannelManager::TChannelManager(TChannelSettings settings) : FSettings(std::move(settings)) {
  // With a size of 0 Enqueue would drop each message before DeliverNext could see it.
  if (FSettings.QueueSize == 0)
    FSettings.QueueSize = 1;
  if (FSettings.TimerThread)
    FTimer = std::thread([this] { TimerLoop(); });
}

TChannelManager::~TChannelManager() {
  {
    // Set under the lock, so the timer thread cannot find FQuit false and then begin its wait
    // after the notify has passed.
    std::lock_guard lock(FLock);
    FQuit = true;
  }
  FTimerWake.notify_all();
  if (FTimer.joinable())
    FTimer.join();
}

namespace {

// The process's manager hears the sessions end: their clients go with them.
class TSessionEnd : public IDSSessionEventListener {
public:
  explicit TSessionEnd(TChannelManager& manager) : FManager(manager) {
    TDSSessionManager::Instance().AddListener(this);
  }
  ~TSessionEnd() override { TDSSessionManager::Instance().RemoveListener(this); }
  void SessionEvent(TDSSessionManager&, TDSSessionEventType type,
                    const std::shared_ptr<TDSSession>& session) override {
    if (type == TDSSessionEventType::SessionClose && session)
      FManager.SessionEnded(std::string(session->Id()));
  }

private:
  TChannelManager& FManager;
};

} // namespace

TChannelManager& TChannelManager::Instance() {
  static TChannelManager manager;
  // Built after manager and so destroyed before it: the listener is removed while the manager it
  // refers to still exists.
  static TSessionEnd sessionEnd(manager);
  return manager;
}

void TChannelManager::SetQueueSize(size_t size) {
  std::lock_guard lock(FLock);
  // A queue that is already longer shrinks at its next Enqueue.
  FSettings.QueueSize = std::max<size_t>(1, size);
}

// Call without FLock held, so that a listener can use the manager without blocking on a lock its
// own thread has.
void TChannelManager::Run(std::vector<TCall>& calls) {
  for (auto& call : calls)
    call();
  calls.clear();
}

void TChannelManager::Announce(TCallbackEvent event, const std::string& channel,
                               const std::string& clientId, const std::string& callbackId,
                               std::vector<TCall>& calls) {
  // The lambda holds copies, because it runs after the lock is gone, when the client or key these
  // names came from may be erased.
  for (const auto& entry : FListeners)
    calls.push_back([listener = entry.second, event, channel, clientId, callbackId] {
      listener(event, channel, clientId, callbackId);
    });
}

// Call with FLock held; the reference is good only until the lock is let go or the client is
// released.
TChannelManager::TClient& TChannelManager::Checked(const std::string& clientId,
                                                   const std::string& token) {
  auto found = FClients.find(clientId);
  if (found == FClients.end())
    throw EChannelError("No callback is registered for the client " + clientId);
  if (found->second.Token != token)
    throw EChannelError("The security token does not match the one the client registered with");
  return found->second;
}

void TChannelManager::Register(const std::string& channel, const std::string& clientId,
                               const std::string& callbackId, const std::string& token,
                               const std::string& sessionId) {
  if (channel.empty() || clientId.empty() || callbackId.empty())
    throw EChannelError("A callback needs a channel name, a client manager id and a callback id");
  std::vector<TCall> calls;
  {
    std::lock_guard lock(FLock);
    auto [where, created] = FClients.try_emplace(clientId);
    TClient& client = where->second;
    // The first registration fixes the token and the session; later ones must bring the same
    // token, and their sessionId is not stored.
    if (created) {
      client.Id = clientId;
      client.Token = token;
      client.SessionId = sessionId;
      client.IdleSince = FSettings.Now();
    } else if (client.Token != token) {
      throw EChannelError("The security token does not match the one the client registered with");
    }
    // Registering the same pair again changes nothing and announces nothing.
    if (client.Callbacks.insert({channel, callbackId}).second) {
      FChannels[channel].insert(clientId);
      Announce(TCallbackEvent::Registered, channel, clientId, callbackId, calls);
    }
  }
  Run(calls);
}

bool TChannelManager::Unregister(const std::string& channel, const std::string& clientId,
                                 const std::string& callbackId, const std::string& token) {
  std::vector<TCall> calls;
  bool found;
  {
    std::lock_guard lock(FLock);
    TClient& client = Checked(clientId, token);
    found = client.Callbacks.erase({channel, callbackId}) > 0;
    if (found) {
      Announce(TCallbackEvent::Unregistered, channel, clientId, callbackId, calls);
      // FChannels names a client once per channel, however many callbacks it has there, so it
      // leaves the channel only with the last of them.
      const bool more =
          std::any_of(client.Callbacks.begin(), client.Callbacks.end(),
                      [&](const TCallbackKey& key) { return key.Channel == channel; });
      if (!more) {
        auto members = FChannels.find(channel);
        members->second.erase(clientId);
        if (members->second.empty())
          FChannels.erase(members);
      }
      if (client.Callbacks.empty())
        Release(client, calls);
    }
  }
  Run(calls);
  return found;
}

bool TChannelManager::Close(const std::string& channel, const std::string& clientId,
                            const std::string& token) {
  std::vector<TCall> calls;
  bool any = false;
  {
    std::lock_guard lock(FLock);
    TClient& client = Checked(clientId, token);
    // An empty channel closes them all. The client leaves a channel at its first matching
    // callback, so a second one there may find the channel's entry already gone.
    for (auto key = client.Callbacks.begin(); key != client.Callbacks.end();) {
      if (!channel.empty() && key->Channel != channel) {
        ++key;
        continue;
      }
      any = true;
      Announce(TCallbackEvent::Unregistered, key->Channel, clientId, key->CallbackId, calls);
      auto members = FChannels.find(key->Channel);
      if (members != FChannels.end()) {
        members->second.erase(clientId);
        if (members->second.empty())
          FChannels.erase(members);
      }
      key = client.Callbacks.erase(key);
    }
    if (client.Callbacks.empty())
      Release(client, calls);
  }
  Run(calls);
  return any;
}

void TChannelManager::SessionEnded(const std::string& sessionId) {
  if (sessionId.empty())
    return;
  std::vector<TCall> calls;
  {
    std::lock_guard lock(FLock);
    for (auto client = FClients.begin(); client != FClients.end();) {
      // Taken before Release, which erases the entry that client stands on.
      auto next = std::next(client);
      if (client->second.SessionId == sessionId)
        Release(client->second, calls);
      client = next;
    }
  }
  Run(calls);
}

// Takes the client out of every channel and away; its waiter and any notifier waiting
// for its answer are told. Called with the lock held; erases the client.
void TChannelManager::Release(TClient& client, std::vector<TCall>& calls) {
  for (const TCallbackKey& key : client.Callbacks) {
    Announce(TCallbackEvent::Unregistered, key.Channel, client.Id, key.CallbackId, calls);
    auto members = FChannels.find(key.Channel);
    if (members != FChannels.end()) {
      members->second.erase(client.Id);
      if (members->second.empty())
        FChannels.erase(members);
    }
  }
  if (client.Waiter) {
    TChannelDelivery released;
    released.Kind = TChannelDelivery::Released;
    client.Waiter(released);
  }
  // A thread blocked in Notify shares these objects, so it gets its "null" answer even though the
  // client is erased below.
  for (auto& pending : client.Notifies) {
    pending->Answered = true;
    pending->Response = "null";
  }
  if (!client.Notifies.empty())
    FNotified.notify_all();
  const std::string id = client.Id; // the key must outlive the erase
  FClients.erase(id);
}

void TChannelManager::Enqueue(TClient& client, TChannelMessage message, std::vector<TCall>& calls) {
  message.Id = client.NextId++;
  client.Queue.push_back(std::move(message));
  // Taken messages stay queued for a client that resumes; only dropping an untaken one counts as
  // lost. With QueueSize 2, Taken 4 and messages 5 and 6 queued, adding 7 drops 5 and raises Lost
  // by 1.
  while (client.Queue.size() > FSettings.QueueSize) {
    if (client.Queue.front().Id > client.Taken)
      ++client.Lost;
    client.Queue.pop_front();
  }
  DeliverNext(client, calls);
}

// Hands the waiter what it has not taken yet: everything for a stream, the next message
// for a one-shot waiter. Waiters run with the lock held, so that a stream sees its
// messages in order; they only hand the text on and never call back in.
void TChannelManager::DeliverNext(TClient& client, std::vector<TCall>&) {
  while (client.Waiter) {
    auto next = std::find_if(client.Queue.begin(), client.Queue.end(),
                             [&](const TChannelMessage& m) { return m.Id > client.Taken; });
    if (next == client.Queue.end())
      return;
    TChannelDelivery delivery;
    delivery.Message_ = *next;
    delivery.Lost = std::exchange(client.Lost, 0);
    client.Taken = next->Id;
    // Wait gives a reply only to a notify marked here, so a reply cannot settle one the client has
    // not been sent.
    if (next->Notify)
      for (auto& pending : client.Notifies)
        if (pending->MessageId == next->Id)
          pending->Delivered = true;
    if (client.Stream) {
      client.Waiter(delivery);
      continue;
    }
    // Cleared before the call, so the loop ends after one message. IdleSince starts the grace
    // period in which the client must poll again.
    TWaiter waiter = std::move(client.Waiter);
    client.Waiter = nullptr;
    client.Deadline = TChannelClock::time_point::max();
    client.IdleSince = FSettings.Now();
    waiter(delivery);
  }
}

size_t TChannelManager::Broadcast(const std::string& channel, const std::string& json) {
  std::vector<TCall> calls;
  std::lock_guard lock(FLock);
  auto members = FChannels.find(channel);
  if (members == FChannels.end())
    return 0;
  // A client gets one message however many callbacks it has on the channel. The returned number
  // counts clients queued for, not clients reached.
  for (const std::string& clientId : members->second) {
    TChannelMessage message;
    message.Channel = channel;
    message.Data = json;
    Enqueue(FClients.at(clientId), std::move(message), calls);
  }
  return members->second.size();
}

bool TChannelManager::Notify(const std::string& channel, const std::string& clientId,
                             const std::string& callbackId, const std::string& json,
                             std::string* response) {
  std::vector<TCall> calls;
  std::unique_lock lock(FLock);
  auto found = FClients.find(clientId);
  if (found == FClients.end() || !found->second.Callbacks.count({channel, callbackId}))
    return false;
  TClient& client = found->second;
  TChannelMessage message;
  message.Channel = channel;
  message.CallbackId = callbackId;
  message.Data = json;
  message.Notify = true;
  std::shared_ptr<TPendingNotify> pending;
  if (response) {
    pending = std::make_shared<TPendingNotify>();
    // Enqueue gives the message this same number, so nothing may use NextId in between. The entry
    // must be in Notifies before Enqueue, since a waiting client is handed the message inside that
    // call.
    pending->MessageId = client.NextId;
    client.Notifies.push_back(pending);
  }
  Enqueue(client, std::move(message), calls);
  if (!pending)
    return true;
  // The wait lets FLock go, so the client can bring its answer through Wait. It may also be
  // released meanwhile, so it is looked up again afterwards. A time-out gives "null" and still
  // returns true.
  FNotified.wait_for(lock, FSettings.NotifyWait, [&] { return pending->Answered; });
  *response = pending->Answered ? pending->Response : "null";
  auto still = FClients.find(clientId);
  if (still != FClients.end())
    std::erase(still->second.Notifies, pending);
  return true;
}

uint64_t TChannelManager::Wait(const std::string& clientId, const std::string& token,
                               TWaiter waiter, TChannelClock::time_point deadline, bool stream,
                               uint64_t afterId, const std::string& responseData) {
  std::vector<TCall> calls;
  uint64_t waitId;
  {
    std::lock_guard lock(FLock);
    TClient& client = Checked(clientId, token);
    if (!responseData.empty()) {
      // The reply names no message, so it goes to the first delivered notify still unanswered:
      // with 5 and 6 delivered, the first reply answers 5 and the next one 6.
      auto answered = std::find_if(client.Notifies.begin(), client.Notifies.end(),
                                   [](const auto& p) { return p->Delivered && !p->Answered; });
      if (answered != client.Notifies.end()) {
        (*answered)->Answered = true;
        (*answered)->Response = responseData;
        FNotified.notify_all();
      }
    }
    // A client has one waiter at a time; the old one is told it is released before the new one
    // takes its place.
    if (client.Waiter) {
      TChannelDelivery released;
      released.Kind = TChannelDelivery::Released;
      TWaiter old = std::move(client.Waiter);
      client.Waiter = nullptr;
      old(released);
    }
    if (afterId != NotResuming && afterId < client.Taken) {
      // Resuming: what the client says it has not seen comes again, as far as it is kept.
      client.Taken = afterId;
      // With afterId 4 and 7 the oldest message kept, 5 and 6 are gone: 7 - 4 - 1 = 2. The larger
      // count is used rather than the sum, since messages already in Lost fall in the same gap.
      if (!client.Queue.empty() && client.Queue.front().Id > afterId + 1)
        client.Lost = std::max<size_t>(client.Lost, client.Queue.front().Id - afterId - 1);
    }
    // A fresh number for each wait lets Cancel tell this waiter from a later one.
    waitId = FNextWait++;
    client.Waiter = std::move(waiter);
    client.WaitId = waitId;
    client.Stream = stream;
    client.Deadline = stream ? TChannelClock::time_point::max() : deadline;
    client.NextHeartbeat =
        stream ? FSettings.Now() + FSettings.Heartbeat : TChannelClock::time_point::max();
    // Messages already queued reach the waiter here, before the caller has waitId.
    DeliverNext(client, calls);
    // A deadline already past makes this a plain look at the queue, ended at once instead of at
    // the next timer pass.
    if (client.Waiter && !stream && deadline <= FSettings.Now()) {
      TChannelDelivery timedOut;
      timedOut.Kind = TChannelDelivery::TimedOut;
      TWaiter done = std::move(client.Waiter);
      client.Waiter = nullptr;
      client.IdleSince = FSettings.Now();
      done(timedOut);
    }
  }
  Run(calls);
  return waitId;
}

void TChannelManager::Cancel(const std::string& clientId, uint64_t waitId) {
  std::lock_guard lock(FLock);
  auto found = FClients.find(clientId);
  // A connection that closes late must not remove the waiter that replaced its own, and a finished
  // wait has nothing to cancel. The waiter is dropped without being called.
  if (found == FClients.end() || found->second.WaitId != waitId || !found->second.Waiter)
    return;
  found->second.Waiter = nullptr;
  found->second.Deadline = TChannelClock::time_point::max();
  found->second.IdleSince = FSettings.Now();
}

void TChannelManager::Expire(TChannelClock::time_point now) {
  std::vector<TCall> calls;
  {
    std::lock_guard lock(FLock);
    // A client gets at most one step per pass: its poll times out, its stream gets a heartbeat or,
    // after ReconnectGrace with no waiter, it is released. A stream's Deadline is the clock's
    // maximum, so the first case passes it by.
    for (auto entry = FClients.begin(); entry != FClients.end();) {
      auto next = std::next(entry);
      TClient& client = entry->second;
      if (client.Waiter && client.Deadline <= now) {
        TChannelDelivery timedOut;
        timedOut.Kind = TChannelDelivery::TimedOut;
        TWaiter done = std::move(client.Waiter);
        client.Waiter = nullptr;
        client.Deadline = TChannelClock::time_point::max();
        client.IdleSince = now;
        done(timedOut);
      } else if (client.Waiter && client.Stream && client.NextHeartbeat <= now) {
        TChannelDelivery beat;
        beat.Kind = TChannelDelivery::Heartbeat;
        client.NextHeartbeat = now + FSettings.Heartbeat;
        client.Waiter(beat);
      } else if (!client.Waiter && client.IdleSince + FSettings.ReconnectGrace <= now) {
        Release(client, calls);
      }
      entry = next;
    }
  }
  Run(calls);
}

uint64_t TChannelManager::Listen(TCallbackListener listener) {
  std::lock_guard lock(FLock);
  const uint64_t id = FNextListener++;
  FListeners.emplace(id, std::move(listener));
  return id;
}

// A call collected before this can still reach the listener, since Announce copied it.
void TChannelManager::Unlisten(uint64_t id) {
  std::lock_guard lock(FLock);
  FListeners.erase(id);
}

size_t TChannelManager::ClientCount() const {
  std::lock_guard lock(FLock);
  return FClients.size();
}

size_t TChannelManager::CallbackCount(const std::string& channel) const {
  std::lock_guard lock(FLock);
  size_t count = 0;
  // Counts callbacks, not clients: a client with two on the channel adds 2 here but 1 to
  // Broadcast's result.
  for (const auto& [id, client] : FClients)
    for (const TCallbackKey& key : client.Callbacks)
      count += key.Channel == channel;
  return count;
}

bool TChannelManager::HasClient(const std::string& clientId) const {
  std::lock_guard lock(FLock);
  return FClients.count(clientId) > 0;
}

size_t TChannelManager::QueuedCount(const std::string& clientId) const {
  std::lock_guard lock(FLock);
  auto found = FClients.find(clientId);
  // The size includes messages already taken and kept for resuming.
  return found == FClients.end() ? 0 : found->second.Queue.size();
}

void TChannelManager::WakeTimer() {
  FTimerWake.notify_all();
}

void TChannelManager::TimerLoop() {
  std::unique_lock lock(FLock);
  while (!FQuit) {
    // There is no predicate, so WakeTimer or a stray wake-up also leads to an Expire pass.
    FTimerWake.wait_for(lock, TimerTick);
    if (FQuit)
      break;
    // Expire takes FLock itself and then runs listeners, so the loop must not hold it.
    lock.unlock();
    Expire(FSettings.Now());
    lock.lock();
  }
}

} // namespace server
