#include "hosting/HTTPWebBridge.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "hosting/Connection.h"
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

// Where a thread is about to sleep for something that usually comes within
// microseconds under load, it first checks this many times, giving up the processor
// in between: on these machines a sleep and a wake cost more than serving a small
// request, and the checks cost little when the wait does turn out long.
constexpr int BriefChecks = 8;

class TSocketStream : public IConnectionStream {
public:
  explicit TSocketStream(int fd) : FFd(fd) {}

  size_t Read(char* buffer, size_t size) override {
    // A client sends its request right after the handshake, which is when the
    // connection is accepted: the bytes are usually a few microseconds away.
    if (FFirstRead) {
      FFirstRead = false;
      for (int i = 0; i < BriefChecks; ++i) {
        ssize_t n = ::recv(FFd, buffer, size, MSG_DONTWAIT);
        if (n >= 0)
          return static_cast<size_t>(n);
        if (errno != EAGAIN && errno != EINTR)
          RaiseSocketError(errno);
        sched_yield();
      }
    }
    for (;;) {
      ssize_t n = ::recv(FFd, buffer, size, 0);
      if (n >= 0)
        return static_cast<size_t>(n);
      if (errno != EINTR)
        RaiseSocketError(errno);
    }
  }

  bool WaitReadable(int timeoutMs) override {
    pollfd entry{FFd, POLLIN, 0};
    int ready;
    do
      ready = ::poll(&entry, 1, timeoutMs);
    while (ready < 0 && errno == EINTR);
    return ready > 0;
  }

  void Write(std::string_view bytes) override { Send(bytes, 0); }

  void WriteHeadAndStream(std::string_view head, TStream& stream) override {
    // Held back until the file's bytes follow: a small answer leaves in one packet.
    Send(head, stream.FileDescriptor() >= 0 && stream.Size() > 0 ? MSG_MORE : 0);
    WriteStream(stream);
  }

  void Send(std::string_view bytes, int flags) {
    while (!bytes.empty()) {
      ssize_t n = ::send(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL | flags);
      if (n < 0) {
        if (errno == EINTR)
          continue;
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
  int FFd;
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

  void ShutdownAllLocked() {
    for (size_t fd = 0; fd < Open.size(); ++fd)
      if (Open[fd])
        ::shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
  void AddLocked(int fd) {
    if (Open.size() <= static_cast<size_t>(fd))
      Open.resize(std::max<size_t>(2 * Open.size(), static_cast<size_t>(fd) + 1));
    Open[static_cast<size_t>(fd)] = true;
  }
};

// A listening socket and the threads waiting on it. The server's threads are all
// alike: a thread accepts a connection, serves it itself, then waits in accept again,
// so a connection costs neither a new thread nor a hand-over between threads. The
// one waiter a socket always keeps is its listener; further waiters are idle
// connection threads and end when no connection comes within the idle wait.
struct TAcceptPoint {
  std::shared_ptr<TConnectionTable> Table;
  int Fd = -1;
  uint16_t Port = 0; // the local port of every connection it accepts
  TWebRequestHandler* Handler = nullptr;
  TReaderSettings ReaderSettings;
  std::shared_ptr<TLogFile> AccessLog;
  size_t StackSize = 0;
  std::chrono::milliseconds IdleWait{0};
  size_t Waiting = 0; // threads in (or on their way to) accept; under Table->Lock

  size_t IdleLocked() const { return Waiting > 0 ? Waiting - 1 : 0; }
};

namespace {

bool BytesWaiting(int fd) {
  char probe;
  return ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Unread request bytes make close() send a reset that can destroy the answer in
// flight; so the write side is shut first and what the client still sends is read away.
void CloseGracefully(int fd) {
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
  ::close(fd);
}

void Serve(int fd, const sockaddr_storage& remote, const TAcceptPoint& point) {
  TConnectionInfo info;
  info.RemoteAddr = AddressText(remote, info.RemotePort);
  info.LocalPort = point.Port;
  bool clientMayStillSend;
  {
    TSocketStream stream(fd);
    clientMayStillSend = ServeConnection(stream, info, *point.Handler, point.ReaderSettings,
                                         point.AccessLog.get());
  }
  {
    std::lock_guard lock(point.Table->Lock);
    point.Table->Open[static_cast<size_t>(fd)] = false;
  }
  // A client that sent its one request and nothing more gets a plain close, with no
  // wait for its side to close.
  if (clientMayStillSend || BytesWaiting(fd))
    CloseGracefully(fd);
  else
    ::close(fd);
}

void* RunThread(void* argument);

// Starts a detached thread on point; the caller has already counted it.
bool StartThread(const std::shared_ptr<TAcceptPoint>& point) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, point->StackSize);
  auto* argument = new std::shared_ptr<TAcceptPoint>(point);
  pthread_t thread;
  int error = ::pthread_create(&thread, &attributes, RunThread, argument);
  pthread_attr_destroy(&attributes);
  if (error == 0)
    return true;
  delete argument;
  return false;
}

void* RunThread(void* argument) {
  const std::shared_ptr<TAcceptPoint> point =
      std::move(*static_cast<std::shared_ptr<TAcceptPoint>*>(argument));
  delete static_cast<std::shared_ptr<TAcceptPoint>*>(argument);
  const std::shared_ptr<TConnectionTable> table = point->Table;
  bool waiting = true; // counted in point->Waiting
  bool othersServing = false;
  std::unique_lock lock(table->Lock, std::defer_lock);
  for (;;) {
    sockaddr_storage remote{};
    socklen_t length = sizeof remote;
    // Only while others are serving is the next connection likely to be near.
    for (int i = 0; othersServing && i < BriefChecks; ++i) {
      pollfd entry{point->Fd, POLLIN, 0};
      if (::poll(&entry, 1, 0) > 0)
        break;
      sched_yield();
    }
    const int fd =
        ::accept4(point->Fd, reinterpret_cast<sockaddr*>(&remote), &length, SOCK_CLOEXEC);
    const int error = fd < 0 ? errno : 0;
    if (fd >= 0 && point->IdleWait.count() > 0) {
      // The connection inherits the listener's time-out, which bounds only the wait for
      // connections: a connection's reads have none.
      const timeval none{};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    }
    lock.lock();
    if (table->Stopping) {
      if (fd >= 0)
        ::close(fd);
      break;
    }
    if (fd < 0) {
      if (error == EAGAIN || error == EWOULDBLOCK) {
        // The idle wait is over: idle threads go, the listener stays.
        if (point->Waiting > 1)
          break;
      } else if (error != EINTR && error != ECONNABORTED && error != EPROTO) {
        // Out of descriptors or memory: wait a moment for connections to end, then go on.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      lock.unlock();
      continue;
    }
    table->AddLocked(fd);
    ++table->Serving;
    waiting = false;
    // Someone goes on accepting while this thread serves.
    const bool replace = --point->Waiting == 0;
    if (replace) {
      ++point->Waiting;
      ++table->Threads;
    }
    lock.unlock();
    if (replace && !StartThread(point)) {
      // No new thread: connections queue until this one is back.
      std::lock_guard relock(table->Lock);
      --point->Waiting;
      --table->Threads;
    }
    Serve(fd, remote, *point);
    lock.lock();
    --table->Serving;
    if (table->Stopping || (point->IdleWait.count() == 0 && point->Waiting > 0))
      break;
    ++point->Waiting;
    waiting = true;
    othersServing = table->Serving > 0;
    lock.unlock();
  }
  if (waiting)
    --point->Waiting;
  --table->Threads;
  table->Changed.notify_all();
  return nullptr;
}

} // namespace

class THTTPWebBridge::TImpl {
public:
  struct TListener {
    TBinding Binding;
    int Fd = -1;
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
  if (Bindings.empty()) {
    Bindings.push_back({TIPVersion::IPv4, "", Settings.DefaultPort});
    if (SystemSupportsIPv6())
      Bindings.push_back({TIPVersion::IPv6, "", Settings.DefaultPort});
  }
  // A listener that cannot write to a gone client must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  {
    std::lock_guard lock(Table->Lock);
    Table->Stopping = false;
  }

  uint16_t boundPort = 0;
  for (const TBinding& binding : Bindings) {
    auto listener = std::make_unique<TListener>();
    listener->Binding = binding;
    bool v6 = binding.IPVersion == TIPVersion::IPv6;
    listener->Fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener->Fd < 0) {
      int error = errno;
      Deactivate();
      throw EWebError("Socket Error # " + std::to_string(error) + "\n" + std::strerror(error));
    }
    Listeners.push_back(std::move(listener));
    TListener& current = *Listeners.back();
    // Without it a stop followed by a start fails while closed connections linger
    // in TIME_WAIT; on Linux it still refuses a port another socket listens on.
    int reuse = 1;
    ::setsockopt(current.Fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    // With port 0 every listener takes the port the first one got.
    uint16_t port = binding.Port != 0 ? binding.Port : boundPort;
    sockaddr_storage address{};
    socklen_t length;
    bool addressOk = true;
    if (v6) {
      int only = 1;
      ::setsockopt(current.Fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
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
    if (!addressOk || ::bind(current.Fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      const int error = addressOk ? errno : EINVAL;
      Deactivate();
      throw EBindError(error, {binding.IPVersion, binding.IP, port});
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(current.Fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    AddressText(bound, current.Port);
    if (boundPort == 0)
      boundPort = current.Port;
  }

  for (auto& listener : Listeners) {
    if (::listen(listener->Fd, Settings.ListenQueue) != 0) {
      const int error = errno;
      TBinding binding = listener->Binding;
      binding.Port = listener->Port;
      Deactivate();
      throw EBindError(error, std::move(binding));
    }
    StartListener(*listener);
  }
  Active = true;
}

void THTTPWebBridge::TImpl::StartListener(TListener& listener) {
  auto point = std::make_shared<TAcceptPoint>();
  point->Table = Table;
  point->Fd = listener.Fd;
  point->Port = listener.Port;
  point->Handler = Handler;
  point->ReaderSettings = {Settings.MaxLineLength, Settings.MaximumHeaderLineCount,
                           Settings.MaxBody, Settings.ReadTimeout};
  point->AccessLog = Settings.AccessLog;
  point->StackSize = Settings.ConnectionStackSize;
  point->IdleWait = Settings.IdleThreadWait;
  if (point->IdleWait.count() > 0) {
    // Bounds accept, which is where idle threads wait.
    timeval wait{};
    wait.tv_sec = static_cast<time_t>(point->IdleWait.count() / 1000);
    wait.tv_usec = static_cast<suseconds_t>(point->IdleWait.count() % 1000 * 1000);
    ::setsockopt(listener.Fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  {
    std::lock_guard lock(Table->Lock);
    point->Waiting = 1;
    ++Table->Threads;
  }
  listener.Point = point;
  if (!StartThread(point)) {
    {
      std::lock_guard lock(Table->Lock);
      point->Waiting = 0;
      --Table->Threads;
    }
    Deactivate();
    throw EWebError("Could not start a thread for the listener.");
  }
}

void THTTPWebBridge::TImpl::StopAccepting() {
  {
    std::lock_guard lock(Table->Lock);
    Table->Stopping = true;
  }
  // Wakes every thread waiting in accept; the queued connections are reset.
  for (auto& listener : Listeners)
    if (listener->Fd >= 0)
      ::shutdown(listener->Fd, SHUT_RDWR);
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
  for (auto& listener : Listeners)
    if (listener->Fd >= 0)
      ::close(listener->Fd);
  Listeners.clear();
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

bool THTTPWebBridge::IsListening(TIPVersion version) const {
  for (const auto& listener : FImpl->Listeners)
    if (listener->Binding.IPVersion == version)
      return true;
  return false;
}

} // namespace hosting
