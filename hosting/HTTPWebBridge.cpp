#include "hosting/HTTPWebBridge.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "hosting/Connection.h"
#include "hosting/Metrics.h"
#include "hosting/ServerLog.h"
#include "hosting/WebRequestHandler.h"

namespace hosting {

namespace {

bool PeerHasGone(int error) {
  return error == ECONNRESET || error == ECONNABORTED || error == EPIPE || error == ESHUTDOWN ||
         error == ETIMEDOUT || error == ENOTCONN;
}

[[noreturn]] void RaiseSocketError(int error) {
  if (PeerHasGone(error))
    throw ESocketClosed(std::strerror(error));
  throw std::runtime_error("Socket Error # " + std::to_string(error) + "\n" + std::strerror(error));
}

// Before a thread sleeps for a connection's first bytes, which usually come within
// microseconds, it checks this many times, giving up the processor in between: on
// these machines a sleep and a wake cost more than serving a small request. Deferred
// accept makes the first check find them nearly always.
constexpr int BriefChecks = 8;

// In-memory answers up to this size leave with their head in one write.
constexpr uint64_t SmallBody = 64 * 1024;

// Told when a serving thread starts and stops waiting on its client.
class IClientWaits {
public:
  virtual void WaitBegins() noexcept = 0;
  virtual void WaitEnds() noexcept = 0;

protected:
  ~IClientWaits() = default;
};

class TClientWait {
public:
  explicit TClientWait(IClientWaits* waits) : FWaits(waits) {
    if (FWaits)
      FWaits->WaitBegins();
  }
  ~TClientWait() {
    if (FWaits)
      FWaits->WaitEnds();
  }
  TClientWait(const TClientWait&) = delete;
  TClientWait& operator=(const TClientWait&) = delete;

private:
  IClientWaits* FWaits;
};

class TSocketStream : public IConnectionStream {
public:
  // waits: told of every wait that may be long; null when no one counts them.
  explicit TSocketStream(int fd, IClientWaits* waits = nullptr) : FFd(fd), FWaits(waits) {}

  size_t Read(char* buffer, size_t size) override {
    // With deferred accept the request is normally in when the connection is taken;
    // without, it follows the handshake within microseconds.
    const int checks = FFirstRead ? BriefChecks : FWaits ? 1 : 0;
    FFirstRead = false;
    for (int i = 0; i < checks; ++i) {
      ssize_t n = ::recv(FFd, buffer, size, MSG_DONTWAIT);
      if (n >= 0)
        return static_cast<size_t>(n);
      if (errno != EAGAIN && errno != EINTR)
        RaiseSocketError(errno);
      if (i + 1 < checks)
        sched_yield();
    }
    TClientWait wait(FWaits);
    for (;;) {
      ssize_t n = ::recv(FFd, buffer, size, 0);
      if (n >= 0)
        return static_cast<size_t>(n);
      // EAGAIN: the listener's time-out for accept, inherited; reads have none.
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
        RaiseSocketError(errno);
    }
  }

  bool WaitReadable(int timeoutMs) override {
    if (timeoutMs == 0 || !FWaits)
      return Readable(timeoutMs);
    if (Readable(0))
      return true;
    TClientWait wait(FWaits);
    return Readable(timeoutMs);
  }

  void Write(std::string_view bytes) override { Send(bytes, 0); }

  void WriteHeadAndStream(std::string_view head, TStream& stream) override {
    if (stream.FileDescriptor() < 0 && stream.Size() <= SmallBody) {
      // One write for a small answer: each costs a system call.
      TStringOutput packet;
      packet.Write(head);
      packet.WriteStream(stream);
      Send(packet.Bytes(), 0);
      return;
    }
    // Held back until the file's bytes follow: a small answer leaves in one packet.
    Send(head, stream.FileDescriptor() >= 0 && stream.Size() > 0 ? MSG_MORE : 0);
    WriteStream(stream);
  }

  void Send(std::string_view bytes, int flags) {
    // Without waiting at first: only a client that reads slowly makes a send wait, and
    // from then on the thread counts as waiting on it.
    int wait = FWaits ? MSG_DONTWAIT : 0;
    std::optional<TClientWait> waiting;
    while (!bytes.empty()) {
      ssize_t n = ::send(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL | wait | flags);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        if (wait != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          wait = 0;
          waiting.emplace(FWaits);
          continue;
        }
        RaiseSocketError(errno);
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  void WriteStream(TStream& stream) override {
    if (stream.FileDescriptor() < 0) {
      IByteOutput::WriteStream(stream);
      return;
    }
    off_t offset = static_cast<off_t>(stream.FileOffset());
    uint64_t left = stream.Size();
    // A file larger than a socket's first buffer may wait for the client to read.
    TClientWait wait(left > 16 * 1024 ? FWaits : nullptr);
    while (left > 0) {
      ssize_t n =
          ::sendfile(FFd, stream.FileDescriptor(), &offset, left > (1u << 30) ? (1u << 30) : left);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        RaiseSocketError(errno);
      if (n == 0)
        break; // the file shrank; the connection closes after this answer anyway
      left -= static_cast<uint64_t>(n);
    }
  }

private:
  bool Readable(int timeoutMs) {
    pollfd entry{FFd, POLLIN, 0};
    int ready;
    do
      ready = ::poll(&entry, 1, timeoutMs);
    while (ready < 0 && errno == EINTR);
    return ready > 0;
  }

  int FFd;
  IClientWaits* FWaits;
  bool FFirstRead = true;
};

// IPv6 in full: eight groups in upper-case hex, no shortening.
std::string AddressText(const sockaddr_storage& address, uint16_t& port) {
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    port = ntohs(in6.sin6_port);
    std::string text;
    char group[8];
    for (int i = 0; i < 8; ++i) {
      unsigned value = (in6.sin6_addr.s6_addr[2 * i] << 8) | in6.sin6_addr.s6_addr[2 * i + 1];
      std::snprintf(group, sizeof group, i ? ":%X" : "%X", value);
      text += group;
    }
    return text;
  }
  const auto& in4 = reinterpret_cast<const sockaddr_in&>(address);
  port = ntohs(in4.sin_port);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text);
  return text;
}

bool SystemSupportsIPv6() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  ::close(fd);
  return true;
}

// Owns a descriptor and closes it when it goes, so that no path (an exception
// included) leaves one open.
class TDescriptor {
public:
  TDescriptor() = default;
  explicit TDescriptor(int fd) : FFd(fd) {}
  ~TDescriptor() { Reset(); }
  TDescriptor(TDescriptor&& other) noexcept : FFd(std::exchange(other.FFd, -1)) {}
  TDescriptor& operator=(TDescriptor&& other) noexcept {
    if (this != &other) {
      Reset();
      FFd = std::exchange(other.FFd, -1);
    }
    return *this;
  }
  int Get() const { return FFd; }
  explicit operator bool() const { return FFd >= 0; }
  void Reset(int fd = -1) {
    if (FFd >= 0)
      ::close(FFd);
    FFd = fd;
  }

private:
  int FFd = -1;
};

// Says in the error log why connections are refused: the first refusal at once, then at
// most one line a second with the number refused meanwhile, so that a flood of refused
// connections does not flood the log.
class TRefusalReport {
public:
  void Refused(const std::string& why) {
    std::unique_lock lock(FLock);
    ++FUnreported;
    const auto now = std::chrono::steady_clock::now();
    if (FReported && now - FLast < std::chrono::seconds(1))
      return;
    const size_t count = std::exchange(FUnreported, 0);
    FLast = now;
    FReported = true;
    lock.unlock();
    LogError("", "answered 503 Service Unavailable to " +
                     (count == 1 ? std::string("a new connection")
                                 : std::to_string(count) + " new connections") +
                     ": " + why);
  }

private:
  std::mutex FLock;
  std::chrono::steady_clock::time_point FLast{};
  bool FReported = false;
  size_t FUnreported = 0;
};

} // namespace

// What the server's threads share with it. Held through shared_ptr so a thread that
// is finishing never touches a destroyed server.
struct TConnectionTable {
  std::mutex Lock;
  std::condition_variable Changed;
  // Descriptors of open connections, by number: no allocation per connection.
  std::vector<bool> Open;
  size_t Threads = 0; // every thread of the server: serving or waiting in accept
  size_t Serving = 0;
  bool Stopping = false;

  // Kept open so that a connection can still be accepted, and refused, when the process
  // has no descriptor left; one thread at a time uses it.
  std::mutex ReserveLock;
  TDescriptor Reserve;
  TRefusalReport Refusals;

  void ShutdownAllLocked() {
    for (size_t fd = 0; fd < Open.size(); ++fd)
      if (Open[fd])
        ::shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
  // Leaves the table as it was when it raises.
  void AddLocked(int fd) {
    if (Open.size() <= static_cast<size_t>(fd))
      Open.resize(std::max<size_t>(2 * Open.size(), static_cast<size_t>(fd) + 1));
    Open[static_cast<size_t>(fd)] = true;
    ++Serving;
  }
  void RemoveLocked(int fd) {
    Open[static_cast<size_t>(fd)] = false;
    --Serving;
  }
};

// A listening socket and the threads waiting on it. The server's threads are all
// alike: a thread accepts a connection, serves it itself, then waits in accept again,
// so a connection costs neither a new thread nor a hand-over between threads. The
// one waiter a socket keeps is its listener; further waiters, in accept or parked, are
// idle connection threads and end when no connection comes within the idle wait.
struct TAcceptPoint {
  std::shared_ptr<TConnectionTable> Table;
  int Fd = -1;       // owned by the server's listener, open while any thread runs here
  uint16_t Port = 0; // the local port of every connection it accepts
  TWebRequestHandler* Handler = nullptr;
  TReaderSettings ReaderSettings;
  std::shared_ptr<TLogFile> AccessLog;
  size_t StackSize = 0;
  std::chrono::milliseconds IdleWait{0};
  size_t MaxConnections = 0;
  size_t SpareThreads = 0;
  size_t IdleThreadsKept = 0;
  std::function<bool(TFaultPoint)> Fault;
  size_t RunningThreads = 0;
  std::chrono::milliseconds StallWait{0};
  // Under Table->Lock:
  size_t Waiting = 0; // threads in (or on their way to) accept
  size_t Running = 0; // threads serving, less those waiting on their client
  size_t Parked = 0;  // threads waiting to be called to accept
  size_t Calls = 0;   // parked threads called, not yet on their way
  bool Watching = false; // a parked thread watches for a stall
  bool Stalled = false;  // no connection has ended for a stall wait: every one accepted
  uint64_t Finished = 0; // connections served to their end
  std::condition_variable Call;

  size_t IdleLocked() const { return Waiting + Parked > 0 ? Waiting + Parked - 1 : 0; }
  // More threads wait, in accept or parked, than are kept: one whose idle wait is over ends.
  bool IdleBeyondKeptLocked() const {
    return Waiting + Parked > std::max<size_t>(1, IdleThreadsKept);
  }
  // Whether the running threads are bounded: connections beyond wait in the listen
  // queue, served in the order they came, and threads do not crowd the processors.
  bool Capped() const { return RunningThreads > 0 && IdleWait.count() > 0; }
  // No thread accepts and none watches for a stall: a parked one is to watch.
  bool WatcherNeededLocked() const { return Waiting == 0 && !Watching; }
  // Whether the thread that has just taken a connection leaves another in accept.
  bool ReplaceLocked() const {
    return Waiting == 0 && (!Capped() || Running < RunningThreads || Stalled);
  }
  // Whether the work at that point goes on; raises or returns false only in tests.
  bool Passes(TFaultPoint point) const { return !Fault || Fault(point); }
};

namespace {

bool BytesWaiting(int fd) {
  char probe;
  return ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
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

// Unread request bytes make close() send a reset that can destroy the answer in
// flight; so the write side is shut first and what the client still sends is read away.
void CloseGracefully(TDescriptor& connection, IClientWaits* waits) {
  TClientWait wait(waits);
  const int fd = connection.Get();
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  for (size_t drained = 0; drained < (1u << 20);) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    pollfd entry{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0)
      break;
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0)
      break;
    drained += static_cast<size_t>(n);
  }
  connection.Reset();
}

// A connection the server cannot take now gets 503 with headers only, ready to be
// closed at once: the accepting thread never waits on its client.
void Refuse(const TDescriptor& connection, TConnectionTable& table, const std::string& why) {
  const int fd = connection.Get();
  try {
    ServerMetrics().CountRefusal();
    table.Refusals.Refused(why);
    const std::string answer = HeadersOnlyAnswer(503);
    DrainWaiting(fd);
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    DrainWaiting(fd);
  } catch (...) {
    // Out of memory: the connection just closes.
  }
}

// Returns whether the connection is to be closed gracefully.
bool Serve(const TDescriptor& connection, const sockaddr_storage& remote,
           const TAcceptPoint& point, IClientWaits* waits) {
  const int fd = connection.Get();
  TConnectionInfo info;
  info.RemoteAddr = AddressText(remote, info.RemotePort);
  info.LocalPort = point.Port;
  TSocketStream stream(fd, waits);
  const bool clientMayStillSend =
      ServeConnection(stream, info, *point.Handler, point.ReaderSettings, point.AccessLog.get());
  // A client that sent its one request and nothing more gets a plain close, with no
  // wait for its side to close.
  return clientMayStillSend || BytesWaiting(fd);
}

void* RunThread(void* argument) noexcept;

struct TThreadStart {
  std::shared_ptr<TAcceptPoint> Point;
  bool Parked = false; // counted in Parked rather than in Waiting
};

// Starts a detached thread on point; the caller has already counted it. False when the
// system cannot start one.
bool StartThread(const std::shared_ptr<TAcceptPoint>& point, bool parked = false) noexcept {
  try {
    if (!point->Passes(TFaultPoint::ThreadStart))
      return false;
    auto argument = std::make_unique<TThreadStart>(TThreadStart{point, parked});
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0)
      return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, point->StackSize);
    pthread_t thread;
    const int error = ::pthread_create(&thread, &attributes, RunThread, argument.get());
    pthread_attr_destroy(&attributes);
    if (error != 0)
      return false;
    argument.release(); // the thread owns it now
    return true;
  } catch (...) {
    return false;
  }
}

// A connection thread's place in the counts, given back however the thread ends.
class TThreadPlace {
public:
  TThreadPlace(TAcceptPoint& point) : FPoint(point) {}
  ~TThreadPlace() {
    TConnectionTable& table = *FPoint.Table;
    std::lock_guard lock(table.Lock);
    if (FWaiting)
      --FPoint.Waiting;
    if (FParked)
      --FPoint.Parked;
    --table.Threads;
    table.Changed.notify_all();
  }
  TThreadPlace(const TThreadPlace&) = delete;
  TThreadPlace& operator=(const TThreadPlace&) = delete;
  // Where the thread is counted; changed under the table's lock.
  bool FWaiting = true; // in FPoint.Waiting
  bool FParked = false; // in FPoint.Parked
  // The counts have moved the thread from Parked to Waiting.
  void Unparked() {
    FParked = false;
    FWaiting = true;
  }

private:
  TAcceptPoint& FPoint;
};

// A connection in the table while it is served.
class TServing {
public:
  TServing(TConnectionTable& table, int fd) : FTable(table), FFd(fd) {}
  ~TServing() {
    std::lock_guard lock(FTable.Lock);
    FTable.RemoveLocked(FFd);
  }
  TServing(const TServing&) = delete;
  TServing& operator=(const TServing&) = delete;

private:
  TConnectionTable& FTable;
  int FFd;
};

// Counts a thread about to start, parked or in accept; returns parked.
bool CountStartLocked(TAcceptPoint& point, bool parked) {
  ++(parked ? point.Parked : point.Waiting);
  ++point.Table->Threads;
  return parked;
}

// Starts a thread that is counted already; takes its count back when none starts.
void StartCounted(const std::shared_ptr<TAcceptPoint>& point, bool parked) noexcept {
  if (StartThread(point, parked))
    return;
  std::lock_guard lock(point->Table->Lock);
  --(parked ? point->Parked : point->Waiting);
  --point->Table->Threads;
}

// Brings one more thread to accept: a parked one when there is one. True when one is to
// be started (already counted) once the lock is released.
bool CallAcceptorLocked(TAcceptPoint& point) {
  if (point.Parked == 0) {
    CountStartLocked(point, false);
    return true;
  }
  --point.Parked;
  ++point.Waiting;
  ++point.Calls;
  point.Call.notify_one();
  return false;
}

// A serving thread counts as running except while it waits on its client, so that
// clients slow to send or to read never hold up the accepting of others.
class TRunningCount : public IClientWaits {
public:
  explicit TRunningCount(const std::shared_ptr<TAcceptPoint>& point) : FPoint(point) {}
  void WaitBegins() noexcept override {
    bool start = false;
    {
      std::lock_guard lock(FPoint->Table->Lock);
      --FPoint->Running;
      if (FPoint->Waiting == 0 && !FPoint->Table->Stopping)
        start = CallAcceptorLocked(*FPoint);
    }
    if (start)
      StartCounted(FPoint, false);
  }
  void WaitEnds() noexcept override {
    std::lock_guard lock(FPoint->Table->Lock);
    ++FPoint->Running;
  }

private:
  const std::shared_ptr<TAcceptPoint>& FPoint;
};

// Serves a connection that is in the table; the counts already hold a replacement
// thread when one is to start. Never raises.
void ServeAccepted(const std::shared_ptr<TAcceptPoint>& point, TDescriptor connection,
                   const sockaddr_storage& remote, bool replace) noexcept {
  TRunningCount running(point);
  IClientWaits* waits = point->Capped() ? &running : nullptr;
  TConnectionTable& table = *point->Table;
  bool graceful = false;
  {
    // Out of the table before the descriptor closes, so that a stop never shuts down a
    // socket that reuses its number.
    TServing serving(table, connection.Get());
    if (replace && !StartThread(point)) {
      // No thread to take over accepting: this one refuses the connection and goes on
      // accepting.
      {
        std::lock_guard lock(table.Lock);
        --point->Waiting;
        --table.Threads;
      }
      Refuse(connection, table,
             std::string("no connection thread could start (") + std::strerror(EAGAIN) + ")");
      return;
    }
    try {
      if (point->Passes(TFaultPoint::ConnectionAccepted))
        graceful = Serve(connection, remote, *point, waits);
    } catch (...) {
      // Out of memory around the connection: it closes without an answer, and the
      // thread goes on.
    }
  }
  if (graceful)
    CloseGracefully(connection, waits);
}

// The process has no descriptor left, so accept fails before it even looks for a
// connection. The reserve descriptor makes room for one: it is accepted and refused,
// and clients get an answer instead of a queue that never moves.
void RefuseWithTheReserve(TAcceptPoint& point, int error) {
  TConnectionTable& table = *point.Table;
  std::lock_guard reserve(table.ReserveLock);
  {
    std::lock_guard lock(table.Lock);
    if (table.Stopping)
      return;
  }
  if (!table.Reserve) {
    table.Reserve.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!table.Reserve) {
      // Not even the reserve: wait a moment for connections to end.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return;
    }
  }
  // Bounded, so that a stop is seen.
  pollfd entry{point.Fd, POLLIN, 0};
  if (::poll(&entry, 1, 100) <= 0)
    return;
  // Descriptors may have come back meanwhile: then accept takes the connection as usual.
  if (TDescriptor probe(::open("/dev/null", O_RDONLY | O_CLOEXEC)); probe)
    return;
  table.Reserve.Reset();
  {
    sockaddr_storage remote{};
    socklen_t length = sizeof remote;
    TDescriptor connection(
        ::accept4(point.Fd, reinterpret_cast<sockaddr*>(&remote), &length, SOCK_CLOEXEC));
    if (connection)
      Refuse(connection, table,
             std::string("no descriptor left for a new connection (") + std::strerror(error) + ")");
  }
  // Its descriptor is free again.
  table.Reserve.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

// A parked thread waits here to be called to accept. One of them at a time watches
// while no thread accepts: when no connection ends within the stall wait (handlers that
// take long), it goes to accept itself, and every connection then gets its own thread
// until one ends. False when the thread is to end; otherwise it is counted in Waiting.
bool AwaitCall(TAcceptPoint& point, std::unique_lock<std::mutex>& lock, TThreadPlace& place) {
  TConnectionTable& table = *point.Table;
  for (;;) {
    if (point.Calls > 0) {
      --point.Calls;
      place.Unparked();
      return !table.Stopping;
    }
    if (table.Stopping)
      return false;
    if (point.WatcherNeededLocked()) {
      point.Watching = true;
      const uint64_t finished = point.Finished;
      const auto stillStalled = [&] {
        return point.Calls == 0 && !table.Stopping && point.Waiting == 0 &&
               point.Finished == finished;
      };
      const auto deadline = std::chrono::steady_clock::now() + point.StallWait;
      while (stillStalled() && point.Call.wait_until(lock, deadline) == std::cv_status::no_timeout) {
      }
      point.Watching = false;
      if (stillStalled()) {
        point.Stalled = true;
        --point.Parked;
        ++point.Waiting;
        place.Unparked();
        return true;
      }
      continue;
    }
    if (point.Call.wait_for(lock, point.IdleWait) == std::cv_status::timeout && point.Calls == 0 &&
        !point.WatcherNeededLocked() && point.IdleBeyondKeptLocked())
      return false;
  }
}

void* RunThread(void* argument) noexcept {
  std::shared_ptr<TAcceptPoint> point;
  bool parked = false;
  {
    std::unique_ptr<TThreadStart> owned(static_cast<TThreadStart*>(argument));
    point = std::move(owned->Point);
    parked = owned->Parked;
  }
  const std::shared_ptr<TConnectionTable> table = point->Table;
  TThreadPlace place(*point);
  place.FWaiting = !parked;
  place.FParked = parked;
  for (;;) {
    if (place.FParked) {
      std::unique_lock lock(table->Lock);
      if (!AwaitCall(*point, lock, place))
        break;
    }
    sockaddr_storage remote{};
    socklen_t length = sizeof remote;
    // Straight into accept, with no brief checks: a thread yielding the processor while
    // it checks is behind every other runnable thread when a connection does come, and
    // a thread asleep in accept is woken ahead of them.
    TDescriptor connection(
        ::accept4(point->Fd, reinterpret_cast<sockaddr*>(&remote), &length, SOCK_CLOEXEC));
    const int error = connection ? 0 : errno;
    std::unique_lock lock(table->Lock);
    if (table->Stopping)
      break;
    if (!connection) {
      // The idle wait is over: idle threads go, the listener stays.
      if ((error == EAGAIN || error == EWOULDBLOCK) && point->IdleBeyondKeptLocked() &&
          point->Waiting > 1)
        break;
      lock.unlock();
      if (error == EMFILE || error == ENFILE) {
        RefuseWithTheReserve(*point, error);
      } else if (error == ENOBUFS || error == ENOMEM) {
        // Out of memory: wait a moment for connections to end, then go on.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    if (point->MaxConnections > 0 && table->Serving >= point->MaxConnections) {
      const size_t limit = point->MaxConnections;
      lock.unlock();
      Refuse(connection, *table,
             "the limit of " + std::to_string(limit) + " open connections is reached");
      continue;
    }
    try {
      table->AddLocked(connection.Get());
    } catch (...) {
      continue; // out of memory: the connection closes without an answer
    }
    --point->Waiting;
    place.FWaiting = false;
    ++point->Running;
    // Someone goes on accepting while this thread serves, unless enough are running:
    // they come back to accept soon enough.
    bool replace = false; // a thread is to start to accept
    bool watcher = false; // a parked thread is to start, to watch for a stall
    if (point->ReplaceLocked()) {
      replace = CallAcceptorLocked(*point);
    } else if (point->Capped() && point->WatcherNeededLocked()) {
      if (point->Parked > 0)
        point->Call.notify_one();
      else
        watcher = CountStartLocked(*point, true);
    }
    lock.unlock();
    if (watcher)
      StartCounted(point, true);
    ServeAccepted(point, std::move(connection), remote, replace);
    lock.lock();
    --point->Running;
    ++point->Finished;
    point->Stalled = false;
    if (table->Stopping || (point->IdleWait.count() == 0 && point->Waiting > 0))
      break;
    if (point->Capped() && point->Waiting > 0 &&
        point->Waiting + point->Running >= point->RunningThreads) {
      // Enough threads are accepting or running: this one waits to be called.
      ++point->Parked;
      place.FParked = true;
      continue;
    }
    ++point->Waiting;
    place.FWaiting = true;
    // Spare threads wait, parked or in accept, so that the next connections find one
    // there and no thread starts on their way: a start costs more than a small request.
    // Started now, after this connection's answer has gone.
    const bool topUp = point->IdleWait.count() > 0 &&
                       point->Waiting + point->Parked < point->SpareThreads;
    if (!topUp)
      continue;
    const bool spareParked = CountStartLocked(*point, point->Capped());
    lock.unlock();
    StartCounted(point, spareParked);
  }
  return nullptr;
}

} // namespace

class THTTPWebBridge::TImpl {
public:
  struct TListener {
    TBinding Binding;
    TDescriptor Fd;
    uint16_t Port = 0;
    std::shared_ptr<TAcceptPoint> Point;
  };

  TSettings Settings;
  TWebRequestHandler* Handler;
  bool Active = false;
  std::vector<TBinding> Bindings;
  std::vector<std::unique_ptr<TListener>> Listeners;
  std::shared_ptr<TConnectionTable> Table;

  TImpl(TSettings settings, TWebRequestHandler* handler)
      : Settings(std::move(settings)), Handler(handler ? handler : WebRequestHandler()),
        Table(std::make_shared<TConnectionTable>()) {}

  void Activate();
  void StopAccepting();
  void OpenListeners();
  void Deactivate();
  void StartListener(TListener& listener);

  size_t IdleThreadsLocked() const {
    size_t count = 0;
    for (const auto& listener : Listeners)
      if (listener->Point)
        count += listener->Point->IdleLocked();
    return count;
  }
};

void THTTPWebBridge::TImpl::Activate() {
  // A listener that cannot write to a gone client must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  {
    std::lock_guard lock(Table->Lock);
    Table->Stopping = false;
  }
  try {
    OpenListeners();
  } catch (...) {
    // Nothing half-open stays behind: no listener, no thread, no descriptor.
    Deactivate();
    throw;
  }
  Active = true;
}

void THTTPWebBridge::TImpl::OpenListeners() {
  if (Bindings.empty()) {
    Bindings.push_back({TIPVersion::IPv4, "", Settings.DefaultPort});
    if (SystemSupportsIPv6())
      Bindings.push_back({TIPVersion::IPv6, "", Settings.DefaultPort});
  }
  uint16_t boundPort = 0;
  for (const TBinding& binding : Bindings) {
    bool v6 = binding.IPVersion == TIPVersion::IPv6;
    TDescriptor socket(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
      int error = errno;
      throw EWebError("Socket Error # " + std::to_string(error) + "\n" + std::strerror(error));
    }
    if (Settings.FaultForTesting)
      Settings.FaultForTesting(TFaultPoint::ListenerOpened);
    auto listener = std::make_unique<TListener>();
    listener->Binding = binding;
    listener->Fd = std::move(socket);
    Listeners.push_back(std::move(listener));
    TListener& current = *Listeners.back();
    const int fd = current.Fd.Get();
    // Without it a stop followed by a start fails while closed connections linger
    // in TIME_WAIT; on Linux it still refuses a port another socket listens on.
    int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (const int defer = static_cast<int>(Settings.DeferAccept.count()); defer > 0)
      ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer);
    // With port 0 every listener takes the port the first one got.
    uint16_t port = binding.Port != 0 ? binding.Port : boundPort;
    sockaddr_storage address{};
    socklen_t length;
    bool addressOk = true;
    if (v6) {
      int only = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(port);
      in6.sin6_addr = in6addr_any;
      if (!binding.IP.empty())
        addressOk = ::inet_pton(AF_INET6, binding.IP.c_str(), &in6.sin6_addr) == 1;
      length = sizeof in6;
    } else {
      auto& in4 = reinterpret_cast<sockaddr_in&>(address);
      in4.sin_family = AF_INET;
      in4.sin_port = htons(port);
      in4.sin_addr.s_addr = htonl(INADDR_ANY);
      if (!binding.IP.empty())
        addressOk = ::inet_pton(AF_INET, binding.IP.c_str(), &in4.sin_addr) == 1;
      length = sizeof in4;
    }
    if (!addressOk || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
      throw EBindError(addressOk ? errno : EINVAL, {binding.IPVersion, binding.IP, port});
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    AddressText(bound, current.Port);
    if (boundPort == 0)
      boundPort = current.Port;
  }

  {
    std::lock_guard reserve(Table->ReserveLock);
    Table->Reserve.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  for (auto& listener : Listeners) {
    if (::listen(listener->Fd.Get(), Settings.ListenQueue) != 0) {
      const int error = errno;
      TBinding binding = listener->Binding;
      binding.Port = listener->Port;
      throw EBindError(error, std::move(binding));
    }
    StartListener(*listener);
  }
}

void THTTPWebBridge::TImpl::StartListener(TListener& listener) {
  auto point = std::make_shared<TAcceptPoint>();
  point->Table = Table;
  point->Fd = listener.Fd.Get();
  point->Port = listener.Port;
  point->Handler = Handler;
  point->ReaderSettings = {Settings.MaxLineLength, Settings.MaximumHeaderLineCount,
                           Settings.MaxBody,       Settings.ReadTimeout,
                           Settings.AuthSchemes,   Settings.TrustedProxies};
  point->AccessLog = Settings.AccessLog;
  point->StackSize = Settings.ConnectionStackSize;
  point->IdleWait = Settings.IdleThreadWait;
  point->MaxConnections = Settings.MaxConnections;
  point->SpareThreads = Settings.SpareThreads;
  point->IdleThreadsKept = Settings.IdleThreadsKept;
  point->Fault = Settings.FaultForTesting;
  point->RunningThreads = Settings.RunningThreads;
  point->StallWait = Settings.StallWait;
  if (point->IdleWait.count() > 0) {
    // Bounds accept, which is where idle threads wait.
    timeval wait{};
    wait.tv_sec = static_cast<time_t>(point->IdleWait.count() / 1000);
    wait.tv_usec = static_cast<suseconds_t>(point->IdleWait.count() % 1000 * 1000);
    ::setsockopt(listener.Fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  {
    std::lock_guard lock(Table->Lock);
    point->Waiting = 1;
    ++Table->Threads;
  }
  listener.Point = point;
  if (!StartThread(point)) {
    std::lock_guard lock(Table->Lock);
    point->Waiting = 0;
    --Table->Threads;
    throw EWebError("Could not start a thread for the listener.");
  }
}

void THTTPWebBridge::TImpl::StopAccepting() {
  {
    std::lock_guard lock(Table->Lock);
    Table->Stopping = true;
    for (auto& listener : Listeners)
      if (listener->Point)
        listener->Point->Call.notify_all();
  }
  // Wakes every thread waiting in accept; the queued connections are reset.
  for (auto& listener : Listeners)
    ::shutdown(listener->Fd.Get(), SHUT_RDWR);
}

void THTTPWebBridge::TImpl::Deactivate() {
  Active = false;
  StopAccepting();
  {
    std::unique_lock lock(Table->Lock);
    while (Table->Threads > 0) {
      Table->ShutdownAllLocked();
      Table->Changed.wait_for(lock, std::chrono::milliseconds(500));
    }
  }
  Listeners.clear();
  // Every line is written by now; a thread that has just ended may still hold the log
  // for a moment, so its last lines must not wait for the log's release.
  if (Settings.AccessLog)
    Settings.AccessLog->Flush();
  std::lock_guard reserve(Table->ReserveLock);
  Table->Reserve.Reset();
}

size_t THTTPWebBridge::DefaultRunningThreads() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  size_t count = 0;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0)
    count = static_cast<size_t>(CPU_COUNT(&cpus));
  if (count == 0)
    count = std::max(1u, std::thread::hardware_concurrency());
  return count + 1;
}

THTTPWebBridge::THTTPWebBridge() : THTTPWebBridge(TSettings{}) {}

THTTPWebBridge::THTTPWebBridge(TSettings settings, TWebRequestHandler* handler)
    : FImpl(std::make_unique<TImpl>(std::move(settings), handler)) {}

THTTPWebBridge::~THTTPWebBridge() {
  if (FImpl->Active)
    FImpl->Deactivate();
}

bool THTTPWebBridge::Active() const {
  return FImpl->Active;
}

void THTTPWebBridge::SetActive(bool active) {
  if (active == FImpl->Active)
    return;
  if (active)
    FImpl->Activate();
  else
    FImpl->Deactivate();
}

void THTTPWebBridge::StopAccepting() {
  if (FImpl->Active)
    FImpl->StopAccepting();
}

std::vector<TBinding>& THTTPWebBridge::Bindings() {
  return FImpl->Bindings;
}
void THTTPWebBridge::ClearBindings() {
  FImpl->Bindings.clear();
}
uint16_t THTTPWebBridge::DefaultPort() const {
  return FImpl->Settings.DefaultPort;
}
void THTTPWebBridge::SetDefaultPort(int32_t port) {
  FImpl->Settings.DefaultPort = static_cast<uint16_t>(port & 0xFFFF);
}

std::vector<uint16_t> THTTPWebBridge::ListeningPorts() const {
  std::vector<uint16_t> ports;
  for (const auto& listener : FImpl->Listeners)
    ports.push_back(listener->Port);
  return ports;
}

size_t THTTPWebBridge::ConnectionThreadCount() const {
  std::lock_guard lock(FImpl->Table->Lock);
  return FImpl->Table->Serving + FImpl->IdleThreadsLocked();
}

size_t THTTPWebBridge::IdleConnectionThreadCount() const {
  std::lock_guard lock(FImpl->Table->Lock);
  return FImpl->IdleThreadsLocked();
}

size_t THTTPWebBridge::OpenConnectionCount() const {
  std::lock_guard lock(FImpl->Table->Lock);
  return FImpl->Table->Serving;
}

bool THTTPWebBridge::IsListening(TIPVersion version) const {
  for (const auto& listener : FImpl->Listeners)
    if (listener->Binding.IPVersion == version)
      return true;
  return false;
}

} // namespace hosting
