/*
 * Turns a list of address bindings into listening sockets and runs the connection engine on them.
 * Activating binds every socket, then listens on them all, then translates the settings into the
 * engine's own and starts it; a failure on the way undoes what was done and goes on to the caller.
 * Stopping runs the other way, because the engine works on descriptors that the listeners own and
 * that must stay open until it has stopped. The implementation object holds the settings,
 * bindings, listeners and engine, and the public methods only forward to it. Nothing here takes a
 * lock.
 */
#include "hosting/HTTPWebBridge.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "hosting/ConnectionEngine.h"
#include "hosting/ServerLog.h"
#include "hosting/WebRequestHandler.h"

namespace hosting {

namespace {

// Finds out by making an IPv6 socket and closing it at once. Success shows that the kernel offers
// the family, not that an IPv6 address is configured.
bool SystemSupportsIPv6() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  ::close(fd);
  return true;
}

uint16_t PortOf(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6
             ? ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port)
             : ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// Owns a descriptor and closes it when it goes, so that no path (an exception
// included) leaves one open.
class TDescriptor {
public:
  TDescriptor() = default;
  explicit TDescriptor(int fd) : FFd(fd) {}
  ~TDescriptor() { Reset(); }
  // The source is left with -1, so only one of the two objects closes the descriptor.
  TDescriptor(TDescriptor&& other) noexcept : FFd(std::exchange(other.FFd, -1)) {}
  TDescriptor& operator=(TDescriptor&& other) noexcept {
    // Without this test a self-move would close the descriptor and end up holding -1.
    if (this != &other) {
      Reset();
      FFd = std::exchange(other.FFd, -1);
    }
    return *this;
  }
  int Get() const { return FFd; }
  // 0 is a valid descriptor, so only negative values count as empty.
  explicit operator bool() const { return FFd >= 0; }
  void Reset(int fd = -1) {
    if (FFd >= 0)
      ::close(FFd);
    FFd = fd;
  }

private:
  int FFd = -1;
};

} // namespace

class THTTPWebBridge::TImpl {
public:
  struct TListener {
    TBinding Binding;
    TDescriptor Fd;
    // The port really bound, which differs from Binding.Port when that is 0.
    uint16_t Port = 0;
  };

  TSettings Settings;
  // Not owned, so it must outlive the engine; a null argument selects the one WebRequestHandler()
  // returns.
  TWebRequestHandler* Handler;
  bool Active = false;
  std::vector<TBinding> Bindings;
  std::vector<std::unique_ptr<TListener>> Listeners;
  // Declared after Listeners so that it is destroyed before them, while their descriptors are
  // still open.
  std::unique_ptr<TConnectionEngine> Engine;

  TImpl(TSettings settings, TWebRequestHandler* handler)
      : Settings(std::move(settings)), Handler(handler ? handler : WebRequestHandler()) {}

  void Activate();
  void StopAccepting();
  void OpenListeners();
  void Deactivate();
  void StartEngine();
};

void THTTPWebBridge::TImpl::Activate() {
  // A listener that cannot write to a gone client must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    OpenListeners();
  } catch (...) {
    // Nothing half-open stays behind: no listener, no thread, no descriptor.
    Deactivate();
    throw;
  }
  // Set only once everything runs; the clean-up above therefore works with Active still false and
  // possibly with no engine.
  Active = true;
}

void THTTPWebBridge::TImpl::OpenListeners() {
  // The default list is stored in Bindings, so a later change of the default port has no effect on
  // the next start unless the bindings are cleared first.
  if (Bindings.empty())
    Bindings = EveryAddress(Settings.DefaultPort);
  // With port 0 every listener takes the port the first one of its kind got: HTTPS
  // listeners share one, plain ones another.
  uint16_t boundPort[2] = {0, 0};
  for (const TBinding& binding : Bindings) {
    const bool secure = binding.Tls != nullptr;
    bool v6 = binding.IPVersion == TIPVersion::IPv6;
    TDescriptor socket(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
      // Saved first, as building the message may change errno.
      int error = errno;
      throw EWebError("Socket Error # " + std::to_string(error) + "\n" + std::strerror(error));
    }
    if (Settings.FaultForTesting)
      Settings.FaultForTesting(TFaultPoint::ListenerOpened);
    auto listener = std::make_unique<TListener>();
    listener->Binding = binding;
    listener->Fd = std::move(socket);
    // Listed before it is bound, so that the clean-up in Activate() also finds a listener whose
    // bind fails.
    Listeners.push_back(std::move(listener));
    TListener& current = *Listeners.back();
    const int fd = current.Fd.Get();
    // Without it a stop followed by a start fails while closed connections linger
    // in TIME_WAIT; on Linux it still refuses a port another socket listens on.
    int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (const int defer = static_cast<int>(Settings.DeferAccept.count()); defer > 0)
      ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer);
    // With two plain bindings on port 0, the first may get 40001 and the second then asks for
    // 40001 as well. A fixed port counts too: a plain 8080 followed by a plain 0 asks for 8080
    // twice.
    uint16_t port = binding.Port != 0 ? binding.Port : boundPort[secure];
    sockaddr_storage address{};
    socklen_t length;
    bool addressOk = true;
    if (v6) {
      // Otherwise the IPv6 wildcard would claim IPv4 as well and collide with the IPv4 listener on
      // the same port.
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
    // An address that does not parse skips the bind and is reported as EINVAL, since inet_pton
    // sets no errno for malformed text. The error carries the port actually tried.
    if (!addressOk || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
      throw EBindError(addressOk ? errno : EINVAL,
                       {binding.IPVersion, binding.IP, port, binding.Tls});
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    current.Port = PortOf(bound);
    if (boundPort[secure] == 0)
      boundPort[secure] = current.Port;
  }

  // A second pass, so that no client can connect while a later binding may still fail to bind.
  for (auto& listener : Listeners) {
    if (::listen(listener->Fd.Get(), Settings.ListenQueue) != 0) {
      const int error = errno;
      TBinding binding = listener->Binding;
      binding.Port = listener->Port;
      throw EBindError(error, std::move(binding));
    }
  }
  StartEngine();
}

void THTTPWebBridge::TImpl::StartEngine() {
  TEngineSettings engine;
  TConnectionSettings& connection = engine.Connection;
  // Filled by position: the order must match the fields of TReaderSettings.
  connection.Reader = {Settings.MaxLineLength, Settings.MaximumHeaderLineCount,
                       Settings.MaxBody,       Settings.ReadTimeout,
                       Settings.AuthSchemes,   Settings.TrustedProxies,
                       Settings.KeepAlive};
  connection.KeepAlive = Settings.KeepAlive;
  connection.KeepAliveTimeout = Settings.KeepAliveTimeout;
  // The connection machine counts a request before comparing, so a limit of 1 (or 0, raised to 1)
  // closes each connection after its first answer.
  connection.MaxRequests = std::max<size_t>(1, Settings.MaxKeepAliveRequests);
  connection.AccessLog = Settings.AccessLog.get();
  connection.MinRate = Settings.MinRate;
  connection.MinRateGrace = Settings.MinRateGrace;
  const size_t processors = ProcessorCount();
  // 0 means one per processor. With 4 processors and both thread settings at 0 there are 4 I/O
  // threads, 4 idle workers kept and a running limit of 8.
  engine.IOThreads = Settings.IOThreads > 0 ? Settings.IOThreads : processors;
  engine.MaxConnections = Settings.MaxConnections;
  engine.MaxConnectionsPerClient = Settings.MaxConnectionsPerClient;
  engine.NoDelay = Settings.KeepAlive;
  engine.HandlersOnIOThreads = Settings.HandlersOnIOThreads;
  engine.HandOverAfter = Settings.HandOverAfter;
  engine.Workers.MaxThreads = std::max<size_t>(1, Settings.MaxWorkerThreads);
  engine.Workers.IdleKept = processors;
  engine.Workers.RunningThreads =
      Settings.RunningWorkerThreads > 0 ? Settings.RunningWorkerThreads : 2 * processors;
  engine.Workers.IdleWait = Settings.IdleThreadWait;
  // Each callback holds its own copy. The result decides whether a worker thread may start, but is
  // ignored for an accepted connection, where only an exception matters.
  if (const auto fault = Settings.FaultForTesting) {
    engine.Workers.MayStart = [fault] { return fault(TFaultPoint::ThreadStart); };
    engine.AcceptFault = [fault] { fault(TFaultPoint::ConnectionAccepted); };
  }
  std::vector<TListenSocket> sockets;
  for (const auto& listener : Listeners)
    sockets.push_back({listener->Fd.Get(), listener->Port, listener->Binding.Tls});
  // Stored before Start(), so that Deactivate() can stop the engine if starting raises.
  Engine = std::make_unique<TConnectionEngine>(std::move(engine), *Handler);
  Engine->Start(sockets);
}

// Shuts the sockets down without closing them, as the engine needs the descriptors until its
// Stop() has returned. Active stays true, so a full stop must still follow; it comes through here
// again, which does no harm as shutdown's result is ignored.
void THTTPWebBridge::TImpl::StopAccepting() {
  if (Engine)
    Engine->StopAccepting();
  // Nothing more connects; the connections still queued are reset.
  for (auto& listener : Listeners)
    ::shutdown(listener->Fd.Get(), SHUT_RDWR);
}

// Also cleans up after a failed start. The engine must be stopped and gone before
// Listeners.clear() closes the descriptors it uses.
void THTTPWebBridge::TImpl::Deactivate() {
  Active = false;
  StopAccepting();
  if (Engine)
    Engine->Stop();
  Engine.reset();
  Listeners.clear();
  // Every line is written by now; a program may end right after the stop.
  if (Settings.AccessLog)
    Settings.AccessLog->Flush();
}

// An empty IP stands for the wildcard address. IPv4 comes first, so with port 0 it picks the port
// and IPv6 follows.
std::vector<TBinding> THTTPWebBridge::EveryAddress(uint16_t port) {
  std::vector<TBinding> bindings{{TIPVersion::IPv4, "", port}};
  if (SystemSupportsIPv6())
    bindings.push_back({TIPVersion::IPv6, "", port});
  return bindings;
}

size_t THTTPWebBridge::ProcessorCount() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  size_t count = 0;
  // Counts the processors this thread may run on: 2 when it is confined to 2 of 16. If the call
  // fails, the hardware count is used, and at least 1 since that may be 0.
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0)
    count = static_cast<size_t>(CPU_COUNT(&cpus));
  if (count == 0)
    count = std::max(1u, std::thread::hardware_concurrency());
  return count;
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

// Asking for the present state does nothing. When a start raises, the bridge stays inactive and
// can be started again.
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

// The live list, read only while starting: changes made to a running bridge wait for its next
// start.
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
  // Keeps the low 16 bits: 65616 becomes 80, and -1 becomes 65535.
  FImpl->Settings.DefaultPort = static_cast<uint16_t>(port & 0xFFFF);
}

// In the order of the bindings, with the real port where 0 was asked for; empty once stopped.
std::vector<uint16_t> THTTPWebBridge::ListeningPorts() const {
  std::vector<uint16_t> ports;
  for (const auto& listener : FImpl->Listeners)
    ports.push_back(listener->Port);
  return ports;
}

// Like the counters below, gives 0 without an engine. Engine is a plain pointer, so none of them
// may run while another thread starts or stops the bridge.
size_t THTTPWebBridge::OpenConnectionCount() const {
  return FImpl->Engine ? FImpl->Engine->OpenConnections() : 0;
}
size_t THTTPWebBridge::RequestsInFlight() const {
  return FImpl->Engine ? FImpl->Engine->RequestsInFlight() : 0;
}
size_t THTTPWebBridge::WorkerThreadCount() const {
  return FImpl->Engine ? FImpl->Engine->WorkerThreads() : 0;
}
size_t THTTPWebBridge::IdleWorkerThreadCount() const {
  return FImpl->Engine ? FImpl->Engine->IdleWorkerThreads() : 0;
}
size_t THTTPWebBridge::IOThreadCount() const {
  return FImpl->Engine ? FImpl->Engine->IOThreads() : 0;
}

// Goes by the listeners held, so it stays true after StopAccepting() until the full stop.
bool THTTPWebBridge::IsListening(TIPVersion version) const {
  for (const auto& listener : FImpl->Listeners)
    if (listener->Binding.IPVersion == version)
      return true;
  return false;
}

} // namespace hosting
