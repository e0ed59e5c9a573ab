#include "hosting/ConnectionEngine.h"

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/sockios.h>
#include <future>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <shared_mutex>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "hosting/Metrics.h"
#include "hosting/PendingAnswer.h"
#include "hosting/ServerLog.h"
#include "hosting/TlsTransport.h"
#include "hosting/Transport.h"
#include "hosting/TrustedProxies.h"
#include "hosting/WebRequestHandler.h"

namespace hosting {

namespace {

// Whether the thread is running or waiting only for a processor, as opposed to waiting
// for something else (a lock, a file, another server).
bool Runnable(pid_t thread) {
  char name[64];
  std::snprintf(name, sizeof name, "/proc/self/task/%d/stat", static_cast<int>(thread));
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0)
    return false;
  text[n] = '\0';
  // "pid (name) S ...": the name may hold anything, the state follows its last ')'.
  const char* end = std::strrchr(text, ')');
  return end && end[1] == ' ' && end[2] == 'R';
}

int64_t NowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Bytes read from a connection at a time; one buffer per I/O thread.
constexpr size_t ReadBufferSize = 64 * 1024;
// A closing connection's client may still be sending: its bytes are read away for this
// long, up to this much (more while answers have not all reached the client), so that
// the close does not turn into a reset that destroys the answer in flight. A bound, as
// the reading goes on within one event and holds up the I/O thread's other connections.
constexpr auto LingerTime = std::chrono::milliseconds(200);
constexpr size_t LingerBytes = 1 << 20;
constexpr size_t LingerBytesInFlight = 16 << 20;
// How long an answer made on an I/O thread may wait for the handlers after it in its
// round, to be written together with theirs.
constexpr int64_t AnswerBatchNanoseconds = 100'000;
// A parked answer's stream to a client that does not read is dropped beyond this.
constexpr size_t ParkedBacklog = 1 << 20;

// IPv6 in full: eight groups in upper-case hex, no shortening.
std::string PeerText(const sockaddr_storage& address, uint16_t& port) {
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    port = ntohs(in6.sin6_port);
    return AddressText(true, in6.sin6_addr.s6_addr);
  }
  const auto& in4 = reinterpret_cast<const sockaddr_in&>(address);
  port = ntohs(in4.sin_port);
  return AddressText(false, reinterpret_cast<const uint8_t*>(&in4.sin_addr));
}

// Whom a connection is counted against: an IPv4 address (also when mapped into IPv6),
// or an IPv6 address's /64, as one host commonly holds a whole /64.
uint64_t ClientKey(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) {
    const auto& bytes = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr.s6_addr;
    static constexpr unsigned char Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    uint64_t key = 0;
    if (std::memcmp(bytes, Mapped, sizeof Mapped) == 0) {
      for (int i = 12; i < 16; ++i)
        key = key << 8 | bytes[i];
      return key;
    }
    for (int i = 0; i < 8; ++i)
      key = key << 8 | bytes[i];
    // IPv4 keys stay below 2^32; a /64 there (0::/32) is told apart by the top bit.
    return key | (uint64_t(1) << 63);
  }
  return ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr);
}

// Whether bytes written to the socket have not all reached the client yet.
bool AnswerInFlight(int fd) {
  int unsent = 0;
  return ::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent > 0;
}

// Reads away what the client has sent so far, without waiting.
void DrainWaiting(int fd) {
  char sink[4096];
  for (size_t drained = 0; drained < (1u << 16);) {
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0)
      break;
    drained += static_cast<size_t>(n);
  }
}

// Says in the error log why connections are refused: the first refusal at once, then at
// most one line a second with the number refused meanwhile, so that a flood of refused
// connections does not flood the log.
class TRefusalReport {
public:
  using TTime = std::chrono::steady_clock::time_point;

  void Refused(const std::string& why) {
    std::unique_lock lock(FLock);
    ++FUnreported;
    const auto now = std::chrono::steady_clock::now();
    if (FReported && now - FLast < Interval) {
      FWhy = why;
      FPending.store(true, std::memory_order_relaxed);
      return;
    }
    Report(lock, now, why);
  }
  // When the refusals not yet in the log are due to be, or nullopt when there are none.
  std::optional<TTime> Due() const {
    if (!FPending.load(std::memory_order_relaxed))
      return std::nullopt;
    std::lock_guard lock(FLock);
    return FUnreported > 0 ? std::optional<TTime>(FLast + Interval) : std::nullopt;
  }
  // Writes the refusals not yet in the log once their second is over; all of them at a stop.
  void ReportDue(bool all = false) {
    if (!FPending.load(std::memory_order_relaxed))
      return;
    std::unique_lock lock(FLock);
    const auto now = std::chrono::steady_clock::now();
    if (FUnreported > 0 && (all || now - FLast >= Interval))
      Report(lock, now, FWhy);
  }

private:
  static constexpr auto Interval = std::chrono::seconds(1);

  void Report(std::unique_lock<std::mutex>& lock, TTime now, const std::string& why) {
    const size_t count = std::exchange(FUnreported, 0);
    FPending.store(false, std::memory_order_relaxed);
    FLast = now;
    FReported = true;
    const std::string line = "answered 503 Service Unavailable to " +
                             (count == 1 ? std::string("a new connection")
                                         : std::to_string(count) + " new connections") +
                             ": " + why;
    lock.unlock();
    LogError("", line);
  }

  mutable std::mutex FLock;
  TTime FLast{};
  bool FReported = false;
  size_t FUnreported = 0;
  std::string FWhy; // the last refusal's reason, while it waits to be reported
  // Whether refusals wait to be reported: read by every loop's round without the lock.
  std::atomic<bool> FPending{false};
};

// A connection the server cannot take gets 503 with headers only and is closed at once:
// the I/O thread never waits on its client. A TLS client would read plain text as a
// broken handshake: it only sees the close.
void Refuse(int fd, TRefusalReport& report, const std::string& why, bool plain) {
  try {
    ServerMetrics().CountRefusal();
    report.Refused(why);
    const std::string answer = plain ? HeadersOnlyAnswer(503) : std::string();
    DrainWaiting(fd);
    if (plain)
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    DrainWaiting(fd);
  } catch (...) {
    // Out of memory: the connection just closes.
  }
  ::close(fd);
}

// What an answer leaves to write: bytes, then perhaps a region of a file.
struct TOutgoing {
  std::string Bytes;
  size_t Sent = 0;
  int File = -1; // owned
  off_t Offset = 0;
  uint64_t FileLeft = 0;
  // The answer's log line, written with the bytes that went out when it is done with,
  // sent whole or not.
  TAnswerRecord Record;
  uint64_t SentTotal = 0; // of the bytes and the file together

  TOutgoing() = default;
  TOutgoing(TOutgoing&& other) noexcept { *this = std::move(other); }
  TOutgoing& operator=(TOutgoing&& other) noexcept {
    if (this != &other) {
      Reset();
      Bytes = std::move(other.Bytes);
      Sent = std::exchange(other.Sent, 0);
      File = std::exchange(other.File, -1);
      Offset = other.Offset;
      FileLeft = std::exchange(other.FileLeft, 0);
      Record = std::move(other.Record);
      SentTotal = std::exchange(other.SentTotal, 0);
    }
    return *this;
  }
  ~TOutgoing() { Reset(); }
  void Reset() {
    if (File >= 0)
      ::close(File);
    File = -1;
    FileLeft = 0;
    Bytes.clear();
    Sent = 0;
    Record.Finish(SentTotal);
    SentTotal = 0;
  }
  bool Empty() const { return Sent == Bytes.size() && FileLeft == 0; }
};

// The worker's output: the answer is collected and handed to the I/O thread whole; a
// file is not read but kept open for sendfile.
class TAnswerOutput : public IByteOutput {
public:
  explicit TAnswerOutput(TOutgoing& out) : FOut(out) {}
  void Write(std::string_view bytes) override { FOut.Bytes.append(bytes); }
  void WriteStream(TStream& stream) override {
    if (stream.FileDescriptor() >= 0 && FOut.File < 0 && stream.Size() > 0) {
      const int copy = ::fcntl(stream.FileDescriptor(), F_DUPFD_CLOEXEC, 0);
      if (copy >= 0) {
        FOut.File = copy;
        FOut.Offset = static_cast<off_t>(stream.FileOffset());
        FOut.FileLeft = stream.Size();
        return;
      }
    }
    stream.Rewind();
    IByteOutput::WriteStream(stream);
  }

private:
  TOutgoing& FOut;
};

} // namespace

struct TConnectionEngine::TShared {
  TEngineSettings Settings;
  TWebRequestHandler* Handler = nullptr;
  TWorkerPool* Workers = nullptr;
  std::atomic<size_t> Open{0};
  // Requests read and not yet answered, counted apart for each I/O thread (each in a slot
  // of its own line): a counter they all changed twice a request would go back and forth
  // between their processors.
  struct alignas(64) TCounter {
    std::atomic<size_t> Value{0};
  };
  std::array<TCounter, 16> InFlight;
  std::atomic<size_t>& InFlightOf(size_t loop) { return InFlight[loop % InFlight.size()].Value; }
  size_t RequestsInFlight() const {
    size_t sum = 0;
    for (const TCounter& counter : InFlight)
      sum += counter.Value.load();
    return sum;
  }
  std::atomic<bool> Stopping{false};
  // Kept open so that a connection can still be accepted, and refused, when the process
  // has no descriptor left. Every accept holds the lock, shared, so that no other I/O
  // thread takes the reserve's place between its release and the accept it is released
  // for, which holds it alone.
  std::shared_mutex ReserveLock;
  int Reserve = -1;
  TRefusalReport Refusals;
  // The watch over handlers on I/O threads: it sleeps until one starts (Idle tells an
  // I/O thread to wake it) and then until the first may have taken too long.
  std::mutex WatchLock;
  std::condition_variable WatchWake;
  std::atomic<bool> WatchIdle{false};
  // I/O threads asleep in epoll_wait: a new connection would wake one of them.
  std::atomic<int> LoopsWaiting{0};
  bool WatchWoken = false;
  bool WatchStop = false;
  // Open connections per client key, when MaxConnectionsPerClient is set.
  std::mutex ClientLock;
  std::unordered_map<uint64_t, size_t> PerClient;

  // Counts one more connection of the client; false (nothing counted) at its limit.
  bool TakeClientPlace(uint64_t key) {
    std::lock_guard lock(ClientLock);
    size_t& open = PerClient[key];
    if (open >= Settings.MaxConnectionsPerClient)
      return false;
    ++open;
    return true;
  }
  void GiveClientPlace(uint64_t key) {
    std::lock_guard lock(ClientLock);
    const auto found = PerClient.find(key);
    if (found != PerClient.end() && --found->second == 0)
      PerClient.erase(found);
  }
};

// What epoll reports on: a listener, the wake-up descriptor or a connection.
struct TTarget {
  enum TKind { Listener, Wake, Connection } Kind;
};

struct TListenTarget : TTarget {
  TListenSocket Socket;
  bool Retired = false; // no longer accepting; freed after the batch of events in hand
};

struct TConnection : TTarget {
  TConnection(std::unique_ptr<ITransport> transport, const TConnectionSettings& settings,
              TConnectionInfo info, TClock::time_point now)
      : TTarget{Connection}, Transport(std::move(transport)),
        Machine(settings, std::move(info), now) {}
  std::unique_ptr<ITransport> Transport;
  std::optional<uint64_t> Client; // its place among its client's connections
  TConnectionMachine Machine;
  TOutgoing Out;
  TClock::time_point Due = TClock::time_point::max(); // its time-out; max: none
  std::multimap<TClock::time_point, TConnection*>::iterator Timer; // at or before Due
  bool HasTimer = false;
  bool InWorker = false; // its request is with a handler
  bool Dead = false;     // closed while in a worker: freed when the answer comes
  bool Lingering = false;
  size_t Lingered = 0;
  bool Freed = false; // closed; the record goes once the events at hand are handled
  // Its handler parked the request: the answer comes through this, later.
  std::shared_ptr<TPendingAnswer> Parked;
  uint64_t ParkSerial = 0;  // tells a parked answer's late bytes from a later one's
  bool ParkedInput = false; // bytes came behind the parked request: close after it
  // Whether a read may find bytes: false after a read found all there were, until epoll
  // reports the descriptor readable again (edge-triggered, so it will).
  bool Readable = true;
  bool HungUp = false; // epoll reported the peer's end: read on until it is seen
};

// One I/O thread and what it owns.
class TIOLoop {
public:
  TIOLoop(std::shared_ptr<TConnectionEngine::TShared> shared,
          const std::vector<TListenSocket>& listeners, size_t index)
      : FShared(std::move(shared)), FInFlight(FShared->InFlightOf(index)),
        FReadBuffer(new char[ReadBufferSize]) {
    FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    FWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FEpoll < 0 || FWake < 0) {
      const int error = errno;
      Release();
      throw EWebError("Socket Error # " + std::to_string(error) + "\n" + std::strerror(error));
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &FWakeTarget;
    ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FWake, &event);
    for (const TListenSocket& socket : listeners) {
      auto target = std::make_unique<TListenTarget>();
      target->Kind = TTarget::Listener;
      target->Socket = socket;
      // Exclusive: one thread is woken per connection, not every one.
      event.events = EPOLLIN | EPOLLEXCLUSIVE;
      event.data.ptr = target.get();
      ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, socket.Fd, &event);
      FListeners.push_back(std::move(target));
    }
  }
  ~TIOLoop() {
    Join();
    for (TConnection* connection :
         std::vector<TConnection*>(FConnections.begin(), FConnections.end()))
      Free(connection);
    for (TConnection* connection : FFreed)
      delete connection;
    Release();
  }

  void Start() {
    FThread = std::thread([this] { RunOwned(); });
  }
  // Ends the loop on whichever thread runs it now.
  void Join() {
    if (!FThread.joinable())
      return;
    Post([this] { FQuit = true; });
    {
      std::unique_lock lock(FEndLock);
      FEndWake.wait(lock, [this] { return FEnded; });
    }
    FThread.join();
  }

  // When the handler running on this loop's thread started (steady clock, ns); 0: none.
  int64_t HandlerSince() const { return FHandlerSince.load(); }
  // The thread that has the loop now.
  pid_t OwnerThread() const { return FOwner.load(std::memory_order_relaxed); }
  // Handlers started on this loop so far.
  uint64_t HandlersStarted() const { return FHandlersStarted.load(std::memory_order_relaxed); }

  // Called by the watch when the handler that started at since has run too long: a
  // worker thread takes the loop over, unless the handler has ended meanwhile. false:
  // no thread could be had (nothing changed; the watch tries again).
  bool HandOver(int64_t since, TWorkerPool& workers) {
    auto decision = std::make_shared<std::promise<bool>>();
    std::shared_future<bool> taken = decision->get_future().share();
    // The thread is had first, so that the loop is never left without one.
    if (!workers.RunNow([this, taken] {
          if (taken.get())
            RunOwned();
        }))
      return false;
    int64_t expected = since;
    decision->set_value(FHandlerSince.compare_exchange_strong(expected, HandedOver));
    return true;
  }

  // Runs the call on this loop's thread.
  void Post(std::function<void()> call) {
    bool wake;
    {
      std::lock_guard lock(FMailLock);
      wake = FMail.empty();
      FMail.push_back(std::move(call));
    }
    if (wake) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(FWake, &one, sizeof one);
    }
  }

  void StopAccepting() {
    for (auto& listener : FListeners) {
      ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, listener->Socket.Fd, nullptr);
      // A later event of the batch in hand may still name it.
      listener->Retired = true;
      FRetiredListeners.push_back(std::move(listener));
    }
    FListeners.clear();
    std::vector<TConnection*> all(FConnections.begin(), FConnections.end());
    for (TConnection* connection : all) {
      if (connection->Dead || connection->Lingering)
        continue;
      if (connection->Parked) {
        Close(connection); // a waiting request would hold the stop for as long as it waits
        continue;
      }
      connection->Machine.Stop();
      if (!connection->InWorker)
        Advance(connection);
    }
  }

  void CloseAll() {
    StopAccepting();
    std::vector<TConnection*> all(FConnections.begin(), FConnections.end());
    for (TConnection* connection : all)
      Close(connection);
  }

private:
  void Release() {
    if (FEpoll >= 0)
      ::close(FEpoll);
    if (FWake >= 0)
      ::close(FWake);
    FEpoll = FWake = -1;
  }

  static constexpr int64_t HandedOver = -1;

  void RunOwned() noexcept {
    const bool ended = Run();
    // A worker thread goes back to its pool; what it kept for TLS would outlive the server.
    ReleaseTlsThreadState();
    if (!ended)
      return; // another thread has the loop now
    std::lock_guard lock(FEndLock);
    FEnded = true;
    FEndWake.notify_all();
  }

  // false: the loop was handed over while this thread ran a handler.
  bool Run() noexcept {
    FOwner.store(::gettid(), std::memory_order_relaxed);
    FHandlerSince.store(0);
    // What the thread that had the loop before left: answers made before the handler
    // that kept it, then the requests read behind that one.
    SendAnswered();
    if (!RunHandlers())
      return false;
    Sweep();
    epoll_event events[256];
    while (!FQuit) {
      int timeout = -1;
      if (!FTimers.empty()) {
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(FTimers.begin()->first - TClock::now());
        timeout = wait.count() < 0 ? 0 : static_cast<int>(std::min<int64_t>(wait.count(), 60000));
      }
      // Jobs waiting for a worker are looked at every stall wait.
      TWorkerPool* workers = FShared->Workers;
      const bool queued = workers && workers->HasQueuedJobs();
      if (queued) {
        const int stall = std::max<int>(1, static_cast<int>(workers->StallWait().count()));
        timeout = timeout < 0 ? stall : std::min(timeout, stall);
      }
      // Refusals kept back from the error log are written when their second is over.
      if (const auto due = FShared->Refusals.Due()) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - TClock::now());
        const int dueIn =
            wait.count() < 0 ? 0 : static_cast<int>(std::min<int64_t>(wait.count(), 1000));
        timeout = timeout < 0 ? dueIn : std::min(timeout, dueIn);
      }
      if (!FReady.empty())
        timeout = 0;
      if (timeout != 0)
        FShared->LoopsWaiting.fetch_add(1, std::memory_order_relaxed);
      const int count = ::epoll_wait(FEpoll, events, 256, timeout);
      if (timeout != 0)
        FShared->LoopsWaiting.fetch_sub(1, std::memory_order_relaxed);
      for (int i = 0; i < count; ++i) {
        auto* target = static_cast<TTarget*>(events[i].data.ptr);
        try {
          switch (target->Kind) {
          case TTarget::Wake:
            RunMail();
            break;
          case TTarget::Listener:
            if (!static_cast<TListenTarget&>(*target).Retired)
              Accept(static_cast<TListenTarget&>(*target).Socket);
            break;
          case TTarget::Connection: {
            auto* connection = static_cast<TConnection*>(target);
            if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
              connection->Readable = true;
            if (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))
              connection->HungUp = true;
            Advance(connection);
            break;
          }
          }
        } catch (...) {
          // Out of memory around one connection or accept: the others go on.
        }
      }
      if (queued)
        workers->CheckStall();
      FShared->Refusals.ReportDue();
      Expire();
      if (!RunHandlers())
        return false;
      Sweep();
    }
    return true;
  }

  // At a round's end: epoll learns of the connections accepted in it that are still
  // open, and the records freed go (an event of the same batch may still name one).
  void Sweep() {
    for (TConnection* connection : FUnwatched)
      if (!connection->Freed)
        Watch(connection);
    FUnwatched.clear();
    for (TConnection* connection : FFreed)
      delete connection;
    FFreed.clear();
    FRetiredListeners.clear();
  }

  void RunMail() {
    uint64_t value;
    [[maybe_unused]] ssize_t n = ::read(FWake, &value, sizeof value);
    std::vector<std::function<void()>> mail;
    {
      std::lock_guard lock(FMailLock);
      mail.swap(FMail);
    }
    for (auto& call : mail)
      call();
  }

  // A connection's time-out is Due; the timer set holds at most one entry for it, never
  // later than Due. Every request moves Due (to none while it is served, then to the idle
  // time-out after its answer), nearly always later: the entry stays, and when it comes
  // before the connection is due it is set again for Due. Two changes of the set per
  // request cost more than the request's own work in the loop.
  void Expire() {
    const auto now = TClock::now();
    while (!FTimers.empty() && FTimers.begin()->first <= now) {
      TConnection* connection = FTimers.begin()->second;
      FTimers.erase(FTimers.begin());
      connection->HasTimer = false;
      if (connection->Due > now) {
        if (connection->Due != TClock::time_point::max())
          Arm(connection, connection->Due);
        continue;
      }
      connection->Due = TClock::time_point::max();
      if (connection->Lingering) {
        Close(connection);
        continue;
      }
      connection->Machine.TimedOut();
      Advance(connection);
    }
  }

  // when: max for none.
  void SetTimer(TConnection* connection, TClock::time_point when) {
    connection->Due = when;
    if (when == TClock::time_point::max())
      return;
    if (connection->HasTimer) {
      if (connection->Timer->first <= when)
        return;
      FTimers.erase(connection->Timer);
      connection->HasTimer = false;
    }
    Arm(connection, when);
  }

  void Arm(TConnection* connection, TClock::time_point when) {
    connection->Timer = FTimers.emplace(when, connection);
    connection->HasTimer = true;
  }

  // For a connection that goes: no entry may be left to name it.
  void CancelTimer(TConnection* connection) {
    connection->Due = TClock::time_point::max();
    if (connection->HasTimer)
      FTimers.erase(connection->Timer);
    connection->HasTimer = false;
  }

  void Accept(const TListenSocket& listener) {
    const TEngineSettings& settings = FShared->Settings;
    // Connections taken together are served one after the other by this loop while
    // another may run out of work: a loop takes as many as the queue had last time
    // (doubling while it finds more, at most 64), and none beyond the first while
    // another loop sleeps, which epoll has woken for the next one. The listener is
    // level-triggered: what is left here is reported again.
    for (int i = 0;; ++i) {
      if (i == FAcceptBatch) {
        FAcceptBatch = std::min(64, FAcceptBatch * 2);
        return;
      }
      if (i > 0 && FShared->LoopsWaiting.load(std::memory_order_relaxed) > 0)
        return;
      sockaddr_storage remote{};
      socklen_t length = sizeof remote;
      const auto take = [&] {
        length = sizeof remote;
        const int taken = ::accept4(listener.Fd, reinterpret_cast<sockaddr*>(&remote), &length,
                                    SOCK_CLOEXEC | SOCK_NONBLOCK);
        return std::pair(taken, taken < 0 ? errno : 0);
      };
      int fd;
      int error;
      {
        std::shared_lock lock(FShared->ReserveLock);
        std::tie(fd, error) = take();
      }
      if (fd < 0 && (error == EMFILE || error == ENFILE)) {
        std::unique_lock lock(FShared->ReserveLock);
        // Descriptors may have come free since, while this thread waited for the lock.
        std::tie(fd, error) = take();
        if (fd < 0 && (error == EMFILE || error == ENFILE)) {
          RefuseWithTheReserve(listener, error);
          return;
        }
      }
      if (fd < 0) {
        if (error == EINTR || error == ECONNABORTED)
          continue;
        FAcceptBatch = std::max(1, i);
        return; // nothing waiting, or out of memory: epoll tells again
      }
      if (settings.MaxConnections > 0 && FShared->Open.load() >= settings.MaxConnections) {
        Refuse(fd, FShared->Refusals,
               "the limit of " + std::to_string(settings.MaxConnections) +
                   " open connections is reached",
               !listener.Tls);
        continue;
      }
      std::optional<uint64_t> client;
      if (settings.MaxConnectionsPerClient > 0) {
        client = ClientKey(remote);
        if (!FShared->TakeClientPlace(*client)) {
          Refuse(fd, FShared->Refusals,
                 "a client has " + std::to_string(settings.MaxConnectionsPerClient) +
                     " open connections, its limit",
                 !listener.Tls);
          continue;
        }
      }
      ++FShared->Open;
      std::unique_ptr<ITransport> transport;
      TConnection* connection = nullptr;
      bool owned = false; // the descriptor is closed with its owner
      try {
        transport = std::make_unique<TSocketTransport>(fd);
        owned = true;
        if (listener.Tls)
          transport = listener.Tls->Wrap(std::move(transport));
        if (settings.AcceptFault)
          settings.AcceptFault();
        if (settings.NoDelay) {
          int on = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        TConnectionInfo info;
        info.RemoteAddr = PeerText(remote, info.RemotePort);
        info.LocalPort = listener.Port;
        auto record = std::make_unique<TConnection>(std::move(transport), settings.Connection,
                                                    std::move(info), TClock::now());
        FConnections.insert(record.get());
        record->Client = client;
        connection = record.release();
      } catch (...) {
        // Out of memory: this connection closes without an answer.
        if (!owned)
          ::close(fd);
        --FShared->Open;
        if (client)
          FShared->GiveClientPlace(*client);
        continue;
      }
      // Most connections bring their request with them and, without keep-alive, are
      // answered and closed in this round; epoll is told only of those still open at its
      // end (Sweep), which saves adding and removing the others.
      try {
        FUnwatched.push_back(connection);
      } catch (...) {
        Watch(connection); // out of memory: told now
      }
      Advance(connection);
    }
  }

  void Watch(TConnection* connection) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = connection;
    // Edge-triggered, yet an addition reports what is ready already: bytes that came
    // after the last read, or room to write, are not missed.
    if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, connection->Transport->Fd(), &event) != 0)
      Close(connection); // no event would ever come for it (out of kernel memory)
  }

  // The process has no descriptor left, so accept fails before it even looks for a
  // connection. The reserve descriptor makes room for one: it is accepted and refused,
  // and clients get an answer instead of a queue that never moves.
  // Called with the reserve's lock held.
  void RefuseWithTheReserve(const TListenSocket& listener, int error) {
    if (FShared->Reserve < 0)
      FShared->Reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (FShared->Reserve < 0)
      return;
    ::close(FShared->Reserve);
    FShared->Reserve = -1;
    const int fd = ::accept4(listener.Fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0)
      Refuse(fd, FShared->Refusals,
             std::string("no descriptor left for a new connection (") + std::strerror(error) + ")",
             !listener.Tls);
    FShared->Reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }

  // Moves the connection as far as it can go without waiting.
  void Advance(TConnection* connection) {
    if (connection->InWorker || connection->Dead || connection->Freed)
      return;
    if (connection->Lingering) {
      ReadAway(connection);
      return;
    }
    if (connection->Parked) {
      WatchParked(connection);
      return;
    }
    TConnectionMachine& machine = connection->Machine;
    try {
      for (;;) {
        if (machine.HasOutput()) {
          // The server's own bytes (an interim or a refusal) come before anything else.
          std::string own = machine.TakeOutput();
          own.append(connection->Out.Bytes, connection->Out.Sent);
          connection->Out.Bytes = std::move(own);
          connection->Out.Sent = 0;
        }
        if (!Flush(*connection))
          return; // EPOLLOUT calls again
        switch (machine.Step()) {
        case TConnectionStep::Write:
          machine.Sent(TClock::now());
          continue;
        case TConnectionStep::Read:
          if (!ReadSome(*connection))
            return;
          if (machine.Step() == TConnectionStep::Read && !machine.HasOutput()) {
            SetTimer(connection, machine.Deadline());
            return;
          }
          continue;
        case TConnectionStep::Dispatch:
          SetTimer(connection, TClock::time_point::max());
          Dispatch(connection);
          return;
        case TConnectionStep::Close:
          if (connection->Transport->BytesWaiting())
            StartLinger(connection);
          else
            Close(connection);
          return;
        case TConnectionStep::Linger:
          StartLinger(connection);
          return;
        }
      }
    } catch (...) {
      // The client has gone, or the connection failed: it just closes.
      Close(connection);
    }
  }

  // false: it would block.
  bool Flush(TConnection& connection) {
    TOutgoing& out = connection.Out;
    // Before a close, the answer's last segment waits for it and carries the FIN: one
    // packet fewer to send and to take in on each side.
    const bool more = out.FileLeft > 0 || connection.Machine.EndsAfterWrite();
    while (out.Sent < out.Bytes.size()) {
      const ssize_t n =
          connection.Transport->Send(std::string_view(out.Bytes).substr(out.Sent), more);
      if (n == ITransport::WouldBlock)
        return false;
      out.Sent += static_cast<size_t>(n);
      out.SentTotal += static_cast<uint64_t>(n);
    }
    if (out.Sent > 0 && out.Sent == out.Bytes.size()) {
      out.Bytes = std::string();
      out.Sent = 0;
    }
    while (out.FileLeft > 0) {
      const size_t chunk = out.FileLeft > (1u << 30) ? (1u << 30) : out.FileLeft;
      const ssize_t n = connection.Transport->SendFile(out.File, out.Offset, chunk);
      if (n == ITransport::WouldBlock)
        return false;
      if (n == 0)
        throw ESocketClosed("the file shrank"); // the length sent can no longer be kept
      out.FileLeft -= static_cast<uint64_t>(n);
      out.SentTotal += static_cast<uint64_t>(n);
    }
    out.Reset();
    return true;
  }

  // false: the connection is gone.
  bool ReadSome(TConnection& connection) {
    TConnectionMachine& machine = connection.Machine;
    while (machine.Step() == TConnectionStep::Read && !machine.HasOutput()) {
      // Mostly after an answer: the next request has not come yet, and a read would say so.
      const ssize_t n = connection.Readable
                            ? connection.Transport->Receive(FReadBuffer.get(), ReadBufferSize)
                            : ITransport::WouldBlock;
      if (n == ITransport::WouldBlock) {
        // An encrypted transport may wait to write within a read: it is always asked.
        if (connection.Transport->ShortReadDrains())
          connection.Readable = false;
        machine.Drained();
        break;
      }
      if (n > 0 && static_cast<size_t>(n) < ReadBufferSize && !connection.HungUp &&
          connection.Transport->ShortReadDrains())
        connection.Readable = false;
      if (n == 0) {
        machine.PeerClosed();
        break;
      }
      machine.Received(std::string_view(FReadBuffer.get(), static_cast<size_t>(n)), TClock::now());
    }
    return true;
  }

  // A request read, with what its answer needs.
  struct TReady {
    TConnection* Connection = nullptr;
    THttpRequest Request;
    TConnectionInfo Info;
    bool KeepAlive = false;
    TClock::time_point Start;
    uint64_t BytesIn = 0;
  };
  // What a handler made of a request: the answer's bytes, or the parked answer that
  // replaces them.
  struct TServed {
    TOutgoing Out;
    bool Broken = true;
    std::shared_ptr<TPendingAnswer> Parked;
  };

  // Runs the request's handler, on whichever thread calls it.
  static TServed Serve(TReady& ready, const TConnectionEngine::TShared& shared) {
    TServed served;
    TAnswerOutput output(served.Out);
    const TEngineSettings& settings = shared.Settings;
    TParkSlot slot{ready.KeepAlive, ready.Info.KeepAliveSeconds, nullptr};
    try {
      TParkScope park(slot);
      served.Broken = ServeRequest(output, std::move(ready.Request), ready.Info, *shared.Handler,
                                   settings.Connection.AccessLog, ready.KeepAlive,
                                   settings.Connection.Reader.TrustedProxies, ready.Start,
                                   ready.BytesIn, &served.Out.Record);
    } catch (...) {
      // Out of memory around the answer: what was written goes, then the connection closes.
    }
    served.Parked = std::move(slot.Parked);
    return served;
  }

  // Hands what a handler made to the loop, from a thread that does not have it.
  void PostServed(TConnection* connection, TServed served) {
    if (served.Parked) {
      Post([this, connection, pending = std::move(served.Parked)] { Park(connection, pending); });
      return;
    }
    auto answer = std::make_shared<TOutgoing>(std::move(served.Out));
    Post([this, connection, answer, broken = served.Broken] {
      Answered(connection, *answer, broken);
    });
  }

  // The same on the loop's thread, by a handler run in RunHandlers: the answer is sent
  // with the others of the round (SendAnswered).
  void TakeServed(TConnection* connection, TServed& served, int64_t since) {
    // A parked answer replaces what the handler's answer would have been.
    if (served.Parked) {
      Park(connection, served.Parked);
      return;
    }
    if (connection->Dead) {
      Answered(connection, served.Out, served.Broken); // frees it
      return;
    }
    try {
      if (FAnswered.empty())
        FAnsweredSince = since;
      FAnswered.push_back(connection);
    } catch (...) {
      Answered(connection, served.Out, served.Broken); // out of memory: sent now
      return;
    }
    Answered(connection, served.Out, served.Broken, false);
  }

  // Writes the answers the round's handlers made so far. Written together after the
  // handlers, rather than each between two of them, they cost less: a client waiting for
  // several of them is woken once, and the handlers run back to back on data at hand.
  // Advance adds nothing to the list: only a handler's answer does.
  void SendAnswered() {
    for (TConnection* connection : FAnswered)
      Advance(connection);
    FAnswered.clear();
  }

  // Takes the request the machine read into ready, where it stays until its handler runs:
  // moving a request, a few dozen strings, costs as much as parts of reading it.
  static void TakeReady(TConnection* connection, TReady& ready) {
    TConnectionMachine& machine = connection->Machine;
    ready.Connection = connection;
    machine.TakeRequest(ready.Request); // before the rest, which it settles
    ready.Info = machine.Info();
    ready.KeepAlive = machine.AnswerKeepsAlive();
    ready.Start = machine.RequestStart();
    ready.BytesIn = machine.RequestBytes();
  }

  void Dispatch(TConnection* connection) {
    if (FShared->Settings.HandlersOnIOThreads) {
      TReady& ready = FReady.emplace_back();
      try {
        TakeReady(connection, ready);
      } catch (...) {
        FReady.pop_back(); // out of memory: the connection closes (Advance)
        throw;
      }
      connection->InWorker = true;
      ++FInFlight;
      return;
    }
    auto job = std::make_shared<TReady>();
    TakeReady(connection, *job);
    connection->InWorker = true;
    ++FInFlight;
    const bool taken =
        FShared->Workers->Submit([this, shared = FShared, job = std::move(job)]() mutable {
          TServed served = Serve(*job, *shared);
          TConnection* connection = job->Connection;
          job.reset();
          std::atomic<size_t>& inFlight = FInFlight;
          PostServed(connection, std::move(served));
          --inFlight; // in shared, which this job holds: the loop may be gone after the post
        });
    if (taken)
      return;
    --FInFlight;
    connection->InWorker = false;
    ServerMetrics().CountRefusal();
    FShared->Refusals.Refused(std::string("no worker thread could start (") +
                              std::strerror(EAGAIN) + ")");
    connection->Machine.Unavailable();
    Advance(connection);
  }

  // Runs the handlers of the requests read so far, each answer written as it comes.
  // false: the loop was handed over during one; this thread must leave it at once.
  // Only those read before it starts: a client's pipelined requests, read as its answers
  // go out, wait for the next round, behind the events of the other connections.
  bool RunHandlers() {
    for (size_t round = FReady.size(); round > 0 && !FReady.empty(); --round) {
      TReady ready = std::move(FReady.front());
      FReady.pop_front();
      TConnection* connection = ready.Connection;
      if (connection->Dead) {
        --FInFlight;
        connection->InWorker = false;
        Free(connection);
        continue;
      }
      const int64_t since = NowNanoseconds();
      // An answer waits for the round's later handlers only this long.
      if (!FAnswered.empty() && since - FAnsweredSince >= AnswerBatchNanoseconds)
        SendAnswered();
      FHandlerSince.store(since);
      FHandlersStarted.store(FHandlersStarted.load(std::memory_order_relaxed) + 1,
                             std::memory_order_relaxed);
      if (FShared->WatchIdle.load()) {
        std::lock_guard lock(FShared->WatchLock);
        FShared->WatchWoken = true;
        FShared->WatchWake.notify_one();
      }
      TServed served = Serve(ready, *FShared);
      int64_t expected = since;
      if (!FHandlerSince.compare_exchange_strong(expected, 0)) {
        // Handed over: the answer goes to the loop's new thread as a worker's would.
        std::atomic<size_t>& inFlight = FInFlight;
        PostServed(connection, std::move(served));
        --inFlight; // the last touch: the loop may be gone right after
        return false;
      }
      --FInFlight;
      TakeServed(connection, served, since);
    }
    SendAnswered();
    return true;
  }

  // send false: SendAnswered writes it.
  void Answered(TConnection* connection, TOutgoing& answer, bool broken, bool send = true) {
    connection->InWorker = false;
    if (connection->Dead) {
      Free(connection);
      return;
    }
    connection->Out = std::move(answer);
    connection->Machine.Answered(broken);
    if (send)
      Advance(connection);
  }

  // ---- Parked requests ----

  void Park(TConnection* connection, std::shared_ptr<TPendingAnswer> pending) {
    connection->InWorker = false;
    if (connection->Dead) {
      pending->Cancel();
      Free(connection);
      return;
    }
    connection->Parked = pending;
    connection->ParkedInput = false;
    const uint64_t serial = ++connection->ParkSerial;
    pending->Attach([this, connection, serial](std::string bytes, bool last, bool close) {
      Post([this, connection, serial, bytes = std::move(bytes), last, close]() mutable {
        ParkedOutput(connection, serial, std::move(bytes), last, close);
      });
    });
    Advance(connection);
  }

  void ParkedOutput(TConnection* connection, uint64_t serial, std::string bytes, bool last,
                    bool close) {
    if (!FConnections.count(connection) || connection->ParkSerial != serial || !connection->Parked)
      return;
    TOutgoing& out = connection->Out;
    out.Bytes.append(bytes);
    if (last) {
      connection->Parked.reset();
      connection->Machine.Answered(close || connection->ParkedInput);
    } else if (out.Bytes.size() - out.Sent > ParkedBacklog) {
      Close(connection);
      return;
    }
    Advance(connection);
  }

  // Writes what the parked answer has so far and notices the client going away.
  void WatchParked(TConnection* connection) {
    try {
      Flush(*connection);
      for (;;) {
        const ssize_t n = connection->Transport->Receive(FReadBuffer.get(), ReadBufferSize);
        if (n == ITransport::WouldBlock)
          return;
        if (n == 0)
          break;
        connection->ParkedInput = true;
      }
    } catch (...) {
    }
    Close(connection);
  }

  void StartLinger(TConnection* connection) {
    connection->Transport->ShutdownWrite();
    connection->Lingering = true;
    connection->Lingered = 0;
    SetTimer(connection, TClock::now() + LingerTime);
    ReadAway(connection);
  }

  void ReadAway(TConnection* connection) {
    for (;;) {
      ssize_t n;
      try {
        n = connection->Transport->Receive(FReadBuffer.get(), ReadBufferSize);
      } catch (...) {
        n = 0;
      }
      if (n == ITransport::WouldBlock)
        return;
      // Past the bound the rest is left unread. A close with bytes unread resets the
      // connection, and the reset destroys answers still on their way: while there are
      // some, a larger bound holds (the loop reads on within this call).
      if (n <= 0 || ((connection->Lingered += static_cast<size_t>(n)) >= LingerBytes &&
                     (connection->Lingered >= LingerBytesInFlight ||
                      !AnswerInFlight(connection->Transport->Fd())))) {
        Close(connection);
        return;
      }
    }
  }

  void Close(TConnection* connection) {
    if (connection->Dead)
      return;
    CancelTimer(connection);
    if (connection->InWorker) {
      // Its handler goes on; the client sees the close now, the record goes with the answer.
      ::shutdown(connection->Transport->Fd(), SHUT_RDWR);
      connection->Dead = true;
      return;
    }
    Free(connection);
  }

  void Free(TConnection* connection) {
    if (connection->Freed)
      return;
    if (connection->Parked)
      std::exchange(connection->Parked, nullptr)->Cancel();
    CancelTimer(connection);
    FConnections.erase(connection);
    connection->Freed = true;
    // Its place is free before the close, which its client may see at once and answer
    // with a new connection that must find the place.
    --FShared->Open;
    if (connection->Client)
      FShared->GiveClientPlace(*connection->Client);
    connection->Transport.reset(); // the descriptor goes now
    connection->Out.Reset();
    try {
      FFreed.push_back(connection);
    } catch (...) {
      delete connection; // out of memory: no event of this batch is left for it
    }
  }

  std::shared_ptr<TConnectionEngine::TShared> FShared;
  std::atomic<size_t>& FInFlight; // this loop's requests in handlers
  int FEpoll = -1;
  int FWake = -1;
  TTarget FWakeTarget{TTarget::Wake};
  std::vector<std::unique_ptr<TListenTarget>> FListeners;
  std::vector<std::unique_ptr<TListenTarget>> FRetiredListeners;
  std::unordered_set<TConnection*> FConnections;
  std::vector<TConnection*> FFreed;
  int FAcceptBatch = 1; // connections Accept takes at most, from what it found before
  std::vector<TConnection*> FUnwatched; // accepted this round, not yet known to epoll
  std::multimap<TClock::time_point, TConnection*> FTimers;
  std::unique_ptr<char[]> FReadBuffer;
  std::mutex FMailLock;
  std::vector<std::function<void()>> FMail;
  bool FQuit = false;
  // Requests read whose handlers run on this loop's thread, in the order read.
  std::deque<TReady> FReady;
  // Connections whose answers the round's handlers made, to be written (SendAnswered);
  // FAnsweredSince: when the first of them was handled.
  std::vector<TConnection*> FAnswered;
  int64_t FAnsweredSince = 0;
  std::atomic<int64_t> FHandlerSince{0};
  std::atomic<pid_t> FOwner{0};
  std::atomic<uint64_t> FHandlersStarted{0}; // written by the loop's thread only
  std::thread FThread;                       // the first thread; others come from the worker pool
  std::mutex FEndLock;
  std::condition_variable FEndWake;
  bool FEnded = false;
};

namespace {

// Hands an I/O loop over to a worker thread when its handler has run longer than limit.
void Watch(TConnectionEngine::TShared& shared, std::vector<TIOLoop*> loops,
           TWorkerPool& workers) noexcept {
  const int64_t limit = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::max(std::chrono::milliseconds(1), shared.Settings.HandOverAfter))
                            .count();
  // While handlers keep starting, the watch looks every limit rather than be woken for
  // each one; only after this many looks without one does it sleep until woken.
  constexpr int QuietLooks = 500;
  constexpr int64_t RunnableLimits = 25;
  int quiet = 0;
  std::vector<uint64_t> started(loops.size(), 0);
  std::unique_lock lock(shared.WatchLock);
  while (!shared.WatchStop) {
    int64_t next = INT64_MAX;
    const int64_t now = NowNanoseconds();
    bool active = false;
    for (size_t i = 0; i < loops.size(); ++i) {
      const uint64_t count = loops[i]->HandlersStarted();
      active = active || count != started[i];
      started[i] = count;
    }
    quiet = active ? 0 : quiet + 1;
    for (TIOLoop* loop : loops) {
      const int64_t since = loop->HandlerSince();
      if (since <= 0)
        continue;
      if (now - since < limit) {
        next = std::min(next, since + limit);
        continue;
      }
      // A handler that computes, or waits only for a processor on a busy machine, gains
      // nothing from another thread beside it, which would only take turns with it:
      // such a one is given many times longer.
      if (now - since < RunnableLimits * limit && Runnable(loop->OwnerThread())) {
        next = std::min(next, now + limit);
        continue;
      }
      lock.unlock();
      bool done = false;
      try {
        done = loop->HandOver(since, workers);
      } catch (...) {
        // Out of memory: tried again shortly.
      }
      lock.lock();
      if (!done)
        next = std::min(next, now + limit / 2); // no thread to be had now
    }
    if (next != INT64_MAX) {
      shared.WatchWake.wait_for(lock, std::chrono::nanoseconds(next - now));
      continue;
    }
    if (quiet < QuietLooks) {
      shared.WatchWake.wait_for(lock, std::chrono::nanoseconds(limit));
      continue;
    }
    // Nothing to watch: sleep until an I/O thread starts a handler. It stores the start
    // before it reads Idle, and the loops are looked at again after Idle is set, so one
    // of the two sees the other.
    shared.WatchIdle.store(true);
    bool busy = false;
    for (TIOLoop* loop : loops)
      busy = busy || loop->HandlerSince() > 0;
    if (!busy)
      shared.WatchWake.wait(lock, [&] { return shared.WatchWoken || shared.WatchStop; });
    shared.WatchWoken = false;
    shared.WatchIdle.store(false);
  }
}

} // namespace

TConnectionEngine::TConnectionEngine(TEngineSettings settings, TWebRequestHandler& handler)
    : FShared(std::make_shared<TShared>()) {
  FShared->Settings = std::move(settings);
  FShared->Handler = &handler;
}

size_t TConnectionEngine::OpenConnections() const {
  return FShared->Open.load();
}

size_t TConnectionEngine::RequestsInFlight() const {
  return FShared->RequestsInFlight();
}

TConnectionEngine::~TConnectionEngine() {
  Stop();
}

void TConnectionEngine::Start(const std::vector<TListenSocket>& listeners) {
  FStopped = false;
  FShared->Stopping = false;
  {
    std::lock_guard lock(FShared->ReserveLock);
    if (FShared->Reserve < 0)
      FShared->Reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  // Several I/O threads may be woken for one connection: accept must not wait.
  for (const TListenSocket& socket : listeners)
    ::fcntl(socket.Fd, F_SETFL, ::fcntl(socket.Fd, F_GETFL) | O_NONBLOCK);
  FWorkers = std::make_unique<TWorkerPool>(FShared->Settings.Workers);
  FShared->Workers = FWorkers.get();
  const size_t count = std::max<size_t>(1, FShared->Settings.IOThreads);
  for (size_t i = 0; i < count; ++i)
    FLoops.push_back(std::make_unique<TIOLoop>(FShared, listeners, i));
  try {
    for (auto& loop : FLoops)
      loop->Start();
    if (FShared->Settings.HandlersOnIOThreads) {
      std::vector<TIOLoop*> loops;
      for (auto& loop : FLoops)
        loops.push_back(loop.get());
      FShared->WatchStop = false;
      FWatch = std::thread(Watch, std::ref(*FShared), std::move(loops), std::ref(*FWorkers));
    }
  } catch (const std::system_error&) {
    Stop();
    throw EWebError("Could not start a thread for the listener.");
  }
}

void TConnectionEngine::StopAccepting() {
  if (FStopped || FShared->Stopping.exchange(true))
    return;
  for (auto& loop : FLoops) {
    TIOLoop* target = loop.get();
    target->Post([target] { target->StopAccepting(); });
  }
}

void TConnectionEngine::Stop() {
  if (FStopped)
    return;
  FStopped = true;
  FShared->Stopping = true;
  for (auto& loop : FLoops) {
    TIOLoop* target = loop.get();
    target->Post([target] { target->CloseAll(); });
  }
  // Handlers still running are not interrupted; their answers find the connections closed.
  while (FShared->RequestsInFlight() > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  for (auto& loop : FLoops)
    loop->Join();
  if (FWatch.joinable()) {
    {
      std::lock_guard lock(FShared->WatchLock);
      FShared->WatchStop = true;
      FShared->WatchWake.notify_all();
    }
    FWatch.join();
  }
  FLoops.clear();
  FShared->Refusals.ReportDue(true);
  if (FWorkers)
    FWorkers->Stop();
  FShared->Workers = nullptr;
  FWorkers.reset();
  std::lock_guard lock(FShared->ReserveLock);
  if (FShared->Reserve >= 0)
    ::close(FShared->Reserve);
  FShared->Reserve = -1;
}

} // namespace hosting
