#include "hosting/HTTPWebBridge.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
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
#include <set>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "hosting/Connection.h"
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

class TSocketStream : public IConnectionStream {
public:
  explicit TSocketStream(int fd) : FFd(fd) {}

  size_t Read(char* buffer, size_t size) override {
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

  void Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::send(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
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

// Waits until fd is readable or the wake descriptor fires; false when woken.
bool WaitOrWake(int fd, int wakeFd, int timeoutMs) {
  pollfd entries[2] = {{wakeFd, POLLIN, 0}, {fd, POLLIN, 0}};
  int count = fd < 0 ? 1 : 2;
  if (::poll(entries, count, timeoutMs) < 0 && errno != EINTR)
    return true;
  return (entries[0].revents & POLLIN) == 0;
}

} // namespace

struct TConnectionTable;

struct TConnectionJob {
  std::shared_ptr<TConnectionTable> Table;
  int Fd;
  TConnectionInfo Info;
  TWebRequestHandler* Handler;
  TReaderSettings Settings;
};

// A connection thread's slot for its next connection. Shared, so whoever hands a
// connection over may wake the thread after letting go of the table's lock.
struct TIdleThread {
  std::condition_variable Wake;
  std::unique_ptr<TConnectionJob> Job;
};

// What connection threads share with the server. Held through shared_ptr so a
// thread that is finishing never touches a destroyed server.
struct TConnectionTable {
  explicit TConnectionTable(std::chrono::milliseconds idleWait) : IdleWait(idleWait) {}

  std::mutex Lock;
  std::condition_variable Changed;
  std::set<int> Open; // descriptors of open connections
  size_t Threads = 0; // serving or idle
  // Idle threads, the most recently idle last: it is handed the next connection, so
  // surplus threads reach the end of their wait and go.
  std::vector<std::shared_ptr<TIdleThread>> Idle;
  bool Stopping = false;
  const std::chrono::milliseconds IdleWait;

  void ShutdownAll() {
    std::lock_guard lock(Lock);
    for (int fd : Open)
      ::shutdown(fd, SHUT_RDWR);
  }

  // Under Lock: gives the job to an idle thread, which the caller wakes once it has
  // let go of the lock (woken under it, the thread would only wait for the lock);
  // null when none waits.
  std::shared_ptr<TIdleThread> HandToIdleLocked(std::unique_ptr<TConnectionJob>& job) {
    if (Idle.empty())
      return nullptr;
    std::shared_ptr<TIdleThread> thread = std::move(Idle.back());
    Idle.pop_back();
    thread->Job = std::move(job);
    return thread;
  }

  void StopIdle() {
    std::lock_guard lock(Lock);
    Stopping = true;
    for (const auto& thread : Idle)
      thread->Wake.notify_one();
  }

  // Called by a thread whose connection has ended: the next connection, or null when
  // none came within IdleWait or the server stops; then the thread no longer counts.
  std::unique_ptr<TConnectionJob> AwaitNextJob(const std::shared_ptr<TIdleThread>& self) {
    std::unique_lock lock(Lock);
    if (!Stopping && IdleWait.count() > 0) {
      Idle.push_back(self);
      self->Wake.wait_for(lock, IdleWait, [&] { return self->Job || Stopping; });
      if (self->Job)
        return std::move(self->Job);
      Idle.erase(std::find(Idle.begin(), Idle.end(), self));
    }
    --Threads;
    Changed.notify_all();
    return nullptr;
  }
};

namespace {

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

void Serve(const TConnectionJob& job) {
  {
    TSocketStream stream(job.Fd);
    ServeConnection(stream, job.Info, *job.Handler, job.Settings);
  }
  {
    std::lock_guard lock(job.Table->Lock);
    job.Table->Open.erase(job.Fd);
  }
  CloseGracefully(job.Fd);
}

// A connection thread: serves its connection, then, instead of ending, waits a
// while for the next one, which spares the cost of a new thread.
void* RunConnection(void* argument) {
  std::unique_ptr<TConnectionJob> job(static_cast<TConnectionJob*>(argument));
  const std::shared_ptr<TConnectionTable> table = job->Table;
  const auto self = std::make_shared<TIdleThread>();
  while (job) {
    Serve(*job);
    job = table->AwaitNextJob(self);
  }
  return nullptr;
}

} // namespace

class THTTPWebBridge::TImpl {
public:
  struct TListener {
    TBinding Binding;
    int Fd = -1;
    uint16_t Port = 0;
    int WakeFd = -1;
    std::atomic<bool> Stopping{false};
    std::thread Thread;
  };

  TSettings Settings;
  TWebRequestHandler* Handler;
  bool Active = false;
  std::vector<TBinding> Bindings;
  std::vector<std::unique_ptr<TListener>> Listeners;
  std::shared_ptr<TConnectionTable> Table;

  TImpl(TSettings settings, TWebRequestHandler* handler)
      : Settings(std::move(settings)), Handler(handler ? handler : WebRequestHandler()),
        Table(std::make_shared<TConnectionTable>(Settings.IdleThreadWait)) {}

  void Activate();
  void Deactivate();
  void Listen(TListener& listener);
  void StartConnection(int fd, const sockaddr_storage& remote);
  void CloseListeners();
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
    // Non-blocking, so the listener takes every queued connection before it polls again.
    listener->Fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener->Fd < 0) {
      int error = errno;
      CloseListeners();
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
      CloseListeners();
      Deactivate();
      throw EWebError("Could not bind socket. Address and port are already in use.");
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(current.Fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    AddressText(bound, current.Port);
    if (boundPort == 0)
      boundPort = current.Port;
  }

  for (auto& listener : Listeners) {
    listener->WakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (::listen(listener->Fd, Settings.ListenQueue) != 0 || listener->WakeFd < 0) {
      CloseListeners();
      Deactivate();
      throw EWebError("Could not bind socket. Address and port are already in use.");
    }
    TListener* raw = listener.get();
    listener->Thread = std::thread([this, raw] { Listen(*raw); });
  }
  Active = true;
}

void THTTPWebBridge::TImpl::CloseListeners() {
  for (auto& listener : Listeners) {
    if (listener->Thread.joinable()) {
      listener->Stopping = true;
      uint64_t one = 1;
      [[maybe_unused]] ssize_t ignored = ::write(listener->WakeFd, &one, sizeof one);
      listener->Thread.join();
    }
    if (listener->Fd >= 0)
      ::close(listener->Fd);
    if (listener->WakeFd >= 0)
      ::close(listener->WakeFd);
  }
  Listeners.clear();
}

void THTTPWebBridge::TImpl::Deactivate() {
  Active = false;
  CloseListeners();
  Table->StopIdle();
  Table->ShutdownAll();
  std::unique_lock lock(Table->Lock);
  while (Table->Threads > 0) {
    for (int fd : Table->Open)
      ::shutdown(fd, SHUT_RDWR);
    Table->Changed.wait_for(lock, std::chrono::milliseconds(500));
  }
}

void THTTPWebBridge::TImpl::Listen(TListener& listener) {
  while (!listener.Stopping) {
    sockaddr_storage remote{};
    socklen_t length = sizeof remote;
    // The accepted socket blocks: Linux does not pass O_NONBLOCK on.
    int fd = ::accept4(listener.Fd, reinterpret_cast<sockaddr*>(&remote), &length, SOCK_CLOEXEC);
    if (fd >= 0) {
      StartConnection(fd, remote);
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitOrWake(listener.Fd, listener.WakeFd, -1))
        return;
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
      continue;
    // Out of descriptors or memory: wait a moment for connections to end, then go on.
    if (!WaitOrWake(-1, listener.WakeFd, 100))
      return;
  }
}

void THTTPWebBridge::TImpl::StartConnection(int fd, const sockaddr_storage& remote) {
  auto job = std::make_unique<TConnectionJob>();
  job->Table = Table;
  job->Fd = fd;
  job->Handler = Handler;
  job->Settings = {Settings.MaxLineLength, Settings.MaximumHeaderLineCount};
  job->Info.RemoteAddr = AddressText(remote, job->Info.RemotePort);
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  job->Info.LocalAddr = AddressText(local, job->Info.LocalPort);
  std::shared_ptr<TIdleThread> idle;
  {
    std::lock_guard lock(Table->Lock);
    Table->Open.insert(fd);
    idle = Table->HandToIdleLocked(job);
    if (!idle)
      ++Table->Threads;
  }
  if (idle) {
    idle->Wake.notify_one();
    return;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, Settings.ConnectionStackSize);
  pthread_t thread;
  TConnectionJob* raw = job.release();
  int error = ::pthread_create(&thread, &attributes, RunConnection, raw);
  pthread_attr_destroy(&attributes);
  if (error == 0)
    return;
  // No thread for this connection: drop it, the listener goes on.
  delete raw;
  std::lock_guard lock(Table->Lock);
  Table->Open.erase(fd);
  --Table->Threads;
  ::close(fd);
  Table->Changed.notify_all();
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
  return FImpl->Table->Threads;
}

size_t THTTPWebBridge::IdleConnectionThreadCount() const {
  std::lock_guard lock(FImpl->Table->Lock);
  return FImpl->Table->Idle.size();
}

bool THTTPWebBridge::IsListening(TIPVersion version) const {
  for (const auto& listener : FImpl->Listeners)
    if (listener->Binding.IPVersion == version)
      return true;
  return false;
}

} // namespace hosting
