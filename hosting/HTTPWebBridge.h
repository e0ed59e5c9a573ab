#pragma once
// THTTPWebBridge: the embedded HTTP/1.1 server. Its listeners are served by a connection
// engine: a few I/O threads hold every connection, and each request's handler runs on a
// worker thread. A connection the server cannot take (no descriptor left, MaxConnections
// open, no worker to run its request) is answered 503 at once.
// Active, Bindings and DefaultPort are changed from one (the window's) thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hosting/HttpTypes.h"
#include "hosting/TrustedProxies.h"

namespace hosting {

class TLogFile;
class TTlsContext;
class TWebRequestHandler;

enum class TIPVersion { IPv4, IPv6 };

// Where a test can make the server fail on demand (see TSettings::FaultForTesting).
enum class TFaultPoint {
  ListenerOpened,     // a listening socket was created during activation
  ThreadStart,        // a worker thread is about to start
  ConnectionAccepted, // a connection was accepted, before serving it
};

struct TBinding {
  // Not an aggregate, so that {version, ip, port} stays complete without Tls.
  TBinding(TIPVersion ipVersion = TIPVersion::IPv4, std::string ip = {}, uint16_t port = 0,
           std::shared_ptr<const TTlsContext> tls = nullptr)
      : IPVersion(ipVersion), IP(std::move(ip)), Port(port), Tls(std::move(tls)) {}
  TIPVersion IPVersion = TIPVersion::IPv4;
  std::string IP; // empty: every local address of that version
  uint16_t Port = 0;
  // Set: an HTTPS listener, with this certificate and key (reloadable while it listens).
  std::shared_ptr<const TTlsContext> Tls;
};

// A listener could not be bound or could not listen. The message is the one the window
// shows; the system's reason is kept for those who can show more.
class EBindError : public EWebError {
public:
  EBindError(int systemError, TBinding binding)
      : EWebError("Could not bind socket. Address and port are already in use."),
        SystemError(systemError), Binding(std::move(binding)) {}
  int SystemError; // errno
  TBinding Binding;
};

class THTTPWebBridge {
public:
  struct TSettings {
    uint16_t DefaultPort = 80;
    // Connections the system completes before the server accepts them. Beyond it,
    // handshakes are dropped and clients retry after 200 ms to 1 s.
    int ListenQueue = 511;
    // How long the system holds a connection whose client has sent nothing yet before
    // handing it over anyway: until then it counts toward no limit. 0: taken as soon as
    // it is established.
    std::chrono::seconds DeferAccept{1};
    size_t MaxLineLength = 16384;
    int MaximumHeaderLineCount = 1024;
    // HTTP/1.1 connections (HTTP/1.0 ones that ask for it) stay open for further
    // requests; framing is then strict. false: every answer closes its connection.
    bool KeepAlive = false;
    // With KeepAlive: how long a connection may wait for its next request, and how many
    // requests it carries at most.
    std::chrono::milliseconds KeepAliveTimeout{5000};
    size_t MaxKeepAliveRequests = 1000;
    std::string ServerSoftware;
    // I/O threads holding the connections; 0: one per processor this process may run on.
    size_t IOThreads = 0;
    // A request's handler runs on the I/O thread that read it; when it takes longer than
    // HandOverAfter, a worker thread goes on with that I/O thread's other connections.
    // false: every handler runs on a worker thread, as the settings below say.
    bool HandlersOnIOThreads = true;
    std::chrono::milliseconds HandOverAfter{2};
    // Worker threads started at once for requests that find none idle; 0: two per
    // processor. Beyond them requests wait, and one more starts whenever the oldest has
    // waited 10 ms (handlers that take long), up to MaxWorkerThreads.
    size_t RunningWorkerThreads = 0;
    size_t MaxWorkerThreads = 256;
    // How long a worker thread with nothing to do waits before it ends (down to one per
    // processor): starting a thread costs far more than serving a small request.
    std::chrono::milliseconds IdleThreadWait{2000};
    // Largest request body taken; a larger one gets 413 before it is read. 0: no limit.
    uint64_t MaxBody = 0;
    // Longest a request head may take, and a body may pause; then the connection is
    // closed. 0: no limit.
    std::chrono::milliseconds ReadTimeout{0};
    // One line per answered request; null: none.
    std::shared_ptr<TLogFile> AccessLog;
    // Open connections beyond this are answered 503 and closed; 0: no limit.
    size_t MaxConnections = 0;
    // Open connections of one peer address (IPv6: of one /64) beyond this are answered
    // 503 and closed; 0: no limit. Counted at accept, so behind a proxy it counts the
    // proxy: there the proxy's own per-source limit applies.
    size_t MaxConnectionsPerClient = 0;
    // Bytes a second a request (head and body together) must average once
    // MinRateGrace has passed since its first byte (a connection's first request: since
    // it opened); a slower one loses its connection without an answer. 0: no minimum.
    uint64_t MinRate = 0;
    std::chrono::milliseconds MinRateGrace{10000};
    // "Authorization" schemes besides Basic that reach the handler, such as "Bearer";
    // a request with any other scheme loses its connection.
    std::vector<std::string> AuthSchemes;
    // Peers (proxies) whose "X-Forwarded-For" or "Forwarded" names the client address;
    // none: every request's client is its peer.
    std::vector<TAddressRange> TrustedProxies;
    // Fault injection for tests, called at each point: raising there acts as a failure
    // at that point (memory running out); returning false at ThreadStart fails that start
    // as when the system has no thread to give. Empty in a real server.
    std::function<bool(TFaultPoint)> FaultForTesting;
  };

  // The processors this process may run on.
  static size_t ProcessorCount();
  // What empty Bindings listen on: every IPv4 address, and every IPv6 one where the
  // system has IPv6.
  static std::vector<TBinding> EveryAddress(uint16_t port);

  // handler null: the process-wide web request handler.
  THTTPWebBridge();
  explicit THTTPWebBridge(TSettings settings, TWebRequestHandler* handler = nullptr);
  ~THTTPWebBridge(); // deactivates first
  THTTPWebBridge(const THTTPWebBridge&) = delete;
  THTTPWebBridge& operator=(const THTTPWebBridge&) = delete;

  bool Active() const;
  // true: listen (raises "Could not bind socket. Address and port are already in use."
  // or "Socket Error # %d\n<description>"); false: close listeners and connections and
  // return once every handler has returned and every thread has ended.
  void SetActive(bool active);
  // The first half of a graceful stop: the listeners accept no more connections,
  // connections with no request in flight close at once, the others after their answer.
  // SetActive(false) does the rest. OpenConnectionCount() tells when they are done.
  void StopAccepting();

  std::vector<TBinding>& Bindings();
  void ClearBindings();

  uint16_t DefaultPort() const;
  void SetDefaultPort(int32_t port); // keeps the low 16 bits

  // Ports the listeners really bound (differs from DefaultPort when it was 0).
  std::vector<uint16_t> ListeningPorts() const;
  // Connections open now, idle ones included.
  size_t OpenConnectionCount() const;
  // Requests whose handler is running or queued.
  size_t RequestsInFlight() const;
  // Worker threads alive now, and those of them waiting for a request.
  size_t WorkerThreadCount() const;
  size_t IdleWorkerThreadCount() const;
  // I/O threads while active.
  size_t IOThreadCount() const;
  // Whether a listener for that IP version is open now.
  bool IsListening(TIPVersion version) const;

private:
  class TImpl;
  std::unique_ptr<TImpl> FImpl;
};

} // namespace hosting
