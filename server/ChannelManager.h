#pragma once
// Callback channels: pages (clients) register callbacks on named channels and wait for
// what the server pushes to them. A client is one client manager id with the security
// token it registered with; its messages queue until it takes them, at most QueueSize
// of them (the oldest go first and are counted as lost). Waiting is by callback, never
// by a blocked thread: a waiter is called when a message comes, when its time is up, or
// for a stream now and then with nothing, so that it can keep its connection alive.
// Thread-safe; waiters and listeners are called without the manager's lock held.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/DBValue.h"

namespace server {

class EChannelError : public EDSServerError {
public:
  using EDSServerError::EDSServerError;
};

using TChannelClock = std::chrono::steady_clock;

struct TChannelSettings {
  // Messages kept per client; beyond it the oldest go.
  size_t QueueSize = 100;
  // How long a consume request waits when it gives no time-out of its own.
  std::chrono::milliseconds PollTimeout{25000};
  // A client with no waiting request for this long is released with its queue; a page
  // between two polls, or an event stream reconnecting, comes back well within it.
  std::chrono::milliseconds ReconnectGrace{10000};
  // An event stream's keep-alive comment goes out this often.
  std::chrono::milliseconds Heartbeat{15000};
  // How long NotifyCallback waits for the client's response.
  std::chrono::milliseconds NotifyWait{5000};
  // Runs time-outs and releases on a thread of its own; false: only Expire() does.
  bool TimerThread = true;
  // Where time comes from; tests step it.
  std::function<TChannelClock::time_point()> Now = [] { return TChannelClock::now(); };
};

struct TChannelMessage {
  uint64_t Id = 0; // per client, from 1
  std::string Channel;
  std::string CallbackId; // empty: every callback of the client on the channel
  std::string Data;       // JSON text
  bool Notify = false;    // sent to one callback, which may answer
};

// What a waiter is handed.
struct TChannelDelivery {
  enum TKind { Message, TimedOut, Heartbeat, Released } Kind = Message;
  TChannelMessage Message_;
  size_t Lost = 0; // messages dropped from the queue before this one
};

// The JSON text of a delivery, as the long poll and the event stream send it.
std::string DeliveryJSON(const TChannelDelivery& delivery);
// The event stream's lines for a delivery (a comment for a heartbeat, nothing for the others).
std::string DeliveryEventText(const TChannelDelivery& delivery);

enum class TCallbackEvent { Registered, Unregistered };
using TCallbackListener =
    std::function<void(TCallbackEvent event, const std::string& channel,
                       const std::string& clientId, const std::string& callbackId)>;

class TChannelManager {
public:
  using TWaiter = std::function<void(const TChannelDelivery&)>;
  // Wait's afterId when the client is not resuming.
  static constexpr uint64_t NotResuming = UINT64_MAX;

  explicit TChannelManager(TChannelSettings settings = {});
  ~TChannelManager();
  TChannelManager(const TChannelManager&) = delete;
  TChannelManager& operator=(const TChannelManager&) = delete;

  // The process's manager, which the DSAdmin channel methods use.
  static TChannelManager& Instance();
  // Applies a new queue size to the queues from now on.
  void SetQueueSize(size_t size);
  const TChannelSettings& Settings() const { return FSettings; }

  // Registers the callback. The first registration of a client id records its token
  // and its session (may be empty); later calls must give the same token.
  void Register(const std::string& channel, const std::string& clientId,
                const std::string& callbackId, const std::string& token,
                const std::string& sessionId = {});
  // false: no such callback. The client goes with its last callback.
  bool Unregister(const std::string& channel, const std::string& clientId,
                  const std::string& callbackId, const std::string& token);
  // Releases the client's callbacks on the channel (all of them when channel is empty)
  // and, with none left, the client; false: it had none there.
  bool Close(const std::string& channel, const std::string& clientId, const std::string& token);
  // Every client registered within that session goes.
  void SessionEnded(const std::string& sessionId);

  // Queues the JSON text for every client with a callback on the channel; returns how many.
  size_t Broadcast(const std::string& channel, const std::string& json);
  // Queues it for the one callback; false: no such callback. With response: waits up to
  // NotifyWait for the client's answer (the response data of its next consume request)
  // and stores its JSON text there, "null" when none came. Blocks the calling thread.
  bool Notify(const std::string& channel, const std::string& clientId,
              const std::string& callbackId, const std::string& json,
              std::string* response = nullptr);

  // Waits for the client's next message: the next it has not taken, or, resuming, the
  // first after afterId that the queue still holds.
  // A message already queued is handed to the waiter before this returns. One-shot
  // waiters end with a message or TimedOut at the deadline; a stream waiter gets every
  // message and Heartbeats until it is cancelled or Released. A new waiter replaces the
  // client's old one, which gets Released. responseData: the answer to the notification
  // last delivered to it, if any. Returns the wait's id for Cancel.
  uint64_t Wait(const std::string& clientId, const std::string& token, TWaiter waiter,
                TChannelClock::time_point deadline, bool stream = false,
                uint64_t afterId = NotResuming, const std::string& responseData = {});
  // The waiting request has gone (its client disconnected); the client is released if
  // it does not come back within ReconnectGrace.
  void Cancel(const std::string& clientId, uint64_t waitId);

  // Runs time-outs, heartbeats and releases due at now.
  void Expire(TChannelClock::time_point now);

  // Hears callbacks come and go; returns an id for Unlisten.
  uint64_t Listen(TCallbackListener listener);
  void Unlisten(uint64_t id);

  size_t ClientCount() const;
  size_t CallbackCount(const std::string& channel) const;
  bool HasClient(const std::string& clientId) const;
  // The client's queue length now (0 for none).
  size_t QueuedCount(const std::string& clientId) const;

private:
  struct TCallbackKey {
    std::string Channel, CallbackId;
    auto operator<=>(const TCallbackKey&) const = default;
  };
  struct TPendingNotify {
    uint64_t MessageId = 0;
    bool Delivered = false;
    bool Answered = false;
    std::string Response;
  };
  struct TClient {
    std::string Id, Token, SessionId;
    std::set<TCallbackKey> Callbacks;
    std::deque<TChannelMessage> Queue;
    uint64_t NextId = 1;
    uint64_t Taken = 0; // highest id handed to a waiter
    size_t Lost = 0;    // dropped since the last delivery
    TWaiter Waiter;
    uint64_t WaitId = 0;
    bool Stream = false;
    TChannelClock::time_point Deadline = TChannelClock::time_point::max();
    TChannelClock::time_point NextHeartbeat = TChannelClock::time_point::max();
    TChannelClock::time_point IdleSince; // when it last had no waiter
    std::deque<std::shared_ptr<TPendingNotify>> Notifies;
  };
  using TCall = std::function<void()>;

  TClient& Checked(const std::string& clientId, const std::string& token);
  void Enqueue(TClient& client, TChannelMessage message, std::vector<TCall>& calls);
  void DeliverNext(TClient& client, std::vector<TCall>& calls);
  void Release(TClient& client, std::vector<TCall>& calls);
  void Announce(TCallbackEvent event, const std::string& channel, const std::string& clientId,
                const std::string& callbackId, std::vector<TCall>& calls);
  static void Run(std::vector<TCall>& calls);
  void WakeTimer();
  void TimerLoop();

  TChannelSettings FSettings;
  mutable std::mutex FLock;
  std::map<std::string, TClient> FClients;
  std::map<std::string, std::set<std::string>> FChannels; // channel: client ids
  std::map<uint64_t, TCallbackListener> FListeners;
  uint64_t FNextListener = 1;
  uint64_t FNextWait = 1;
  std::condition_variable FNotified; // a notification's answer came
  std::condition_variable FTimerWake;
  bool FQuit = false;
  std::thread FTimer;
};

} // namespace server
