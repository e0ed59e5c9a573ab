#pragma once
// THTTPWebBridge: the embedded HTTP/1.1 server. Each binding has a thread waiting in
// accept (its listener) except while RunningThreads of its threads are busy serving,
// and each open connection has its own thread; every request goes to a web request
// handler. The thread that accepts a connection serves it, and a thread whose
// connection has ended waits in accept for the next one, or is parked until called
// there. A connection the server cannot take (no thread would be left accepting, no
// descriptor left, or MaxConnections open) is answered 503 at once.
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
class TWebRequestHandler;

enum class TIPVersion { IPv4, IPv6 };

// Where a test can make the server fail on demand (see TSettings::FaultForTesting).
enum class TFaultPoint {
  ListenerOpened,     // a listening socket was created during activation
  ThreadStart,        // a connection thread is about to start
  ConnectionAccepted, // a connection thread took a connection, before serving it
};

struct TBinding {
  TIPVersion IPVersion = TIPVersion::IPv4;
  std::string IP; // empty: every local address of that version
  uint16_t Port = 0;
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
    // Connections the system completes before a thread accepts them. Beyond it,
    // handshakes are dropped and clients retry after 200 ms to 1 s; a burst of
    // connections comes faster than threads start, so the queue is long.
    int ListenQueue = 511;
    // How long the system holds a connection whose client has sent nothing yet before
    // handing it over anyway. A connection taken before its request has arrived costs a
    // thread a sleep and a wake, or a hand-over to another thread, and under load those
    // are what makes the slowest answers slow. 0: taken as soon as it is established.
    std::chrono::seconds DeferAccept{1};
    size_t MaxLineLength = 16384;
    int MaximumHeaderLineCount = 1024;
    bool KeepAlive = false;
    std::string ServerSoftware;
    // Connection threads are many and shallow; a small stack lets thousands fit.
    size_t ConnectionStackSize = 256 * 1024;
    // How long a connection thread whose connection has ended waits to serve the next
    // one before it ends; 0: it ends at once. Creating a thread costs far more than
    // serving a small request.
    std::chrono::milliseconds IdleThreadWait{2000};
    // Largest request body taken; a larger one gets 413 before it is read. 0: no limit.
    uint64_t MaxBody = 0;
    // Longest a request head may take, and a body may pause; then the connection is
    // closed. 0: no limit.
    std::chrono::milliseconds ReadTimeout{0};
    // Threads a listener keeps waiting in accept however long no connection comes, so
    // that load coming back after a pause does not wait for threads to start.
    size_t IdleThreadsKept = 64;
    // Threads a listener has waiting, in accept or to be called there, once a
    // connection is answered; more start then, off the way of any request.
    size_t SpareThreads = 2;
    // Threads of a listener serving at once, not counting those waiting on their client;
    // beyond them, connections wait in the listen queue and are taken in the order they
    // came, as threads come back to accept. More threads than processors would only
    // take turns on them and answer late. 0: no bound (as when IdleThreadWait is 0).
    size_t RunningThreads = DefaultRunningThreads();
    // How long the running threads may go on with none of them ending its connection
    // (handlers that take long) before every new connection is taken at once anyway.
    std::chrono::milliseconds StallWait{10};
    // One line per answered request; null: none.
    std::shared_ptr<TLogFile> AccessLog;
    // Open connections beyond this are answered 503 and closed; 0: no limit.
    size_t MaxConnections = 0;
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

  // One more than the processors this process may run on.
  static size_t DefaultRunningThreads();

  // handler null: the process-wide web request handler.
  THTTPWebBridge();
  explicit THTTPWebBridge(TSettings settings, TWebRequestHandler* handler = nullptr);
  ~THTTPWebBridge(); // deactivates first
  THTTPWebBridge(const THTTPWebBridge&) = delete;
  THTTPWebBridge& operator=(const THTTPWebBridge&) = delete;

  bool Active() const;
  // true: listen (raises "Could not bind socket. Address and port are already in use."
  // or "Socket Error # %d\n<description>"); false: close listeners and connections and
  // return once every connection thread has ended.
  void SetActive(bool active);
  // The first half of a graceful stop: the listeners accept no more connections, the
  // connections open now are served to their end, after which their threads end.
  // SetActive(false) does the rest. ConnectionThreadCount() tells when they are done.
  void StopAccepting();

  std::vector<TBinding>& Bindings();
  void ClearBindings();

  uint16_t DefaultPort() const;
  void SetDefaultPort(int32_t port); // keeps the low 16 bits

  // Ports the listeners really bound (differs from DefaultPort when it was 0).
  std::vector<uint16_t> ListeningPorts() const;
  // Connection threads alive now, idle ones included.
  size_t ConnectionThreadCount() const;
  // Connection threads waiting for a connection.
  size_t IdleConnectionThreadCount() const;
  // Connections being served now.
  size_t OpenConnectionCount() const;
  // Whether a listener for that IP version is open now.
  bool IsListening(TIPVersion version) const;

private:
  class TImpl;
  std::unique_ptr<TImpl> FImpl;
};

} // namespace hosting
