#pragma once
// The connection engine: a few I/O threads own every socket through epoll. They accept,
// read and parse requests, write answers (files by sendfile) and keep time-outs as
// timers. An idle or slow connection costs a small record, not a thread. A request's
// handler runs on the I/O thread that read it, as handing it to another thread and the
// answer back costs more than most handlers; one that takes longer than HandOverAfter
// leaves that I/O thread's connections to a thread of the worker pool, which goes on
// with them while the handler finishes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hosting/ConnectionMachine.h"
#include "hosting/WorkerPool.h"

namespace hosting {

class TWebRequestHandler;
class TIOLoop;
class TTlsContext;

struct TEngineSettings {
  TConnectionSettings Connection;
  size_t IOThreads = 1;
  // Open connections beyond this are answered 503 and closed; 0: no limit.
  size_t MaxConnections = 0;
  // Open connections of one client (peer address, IPv6 by /64) beyond this are answered
  // 503 and closed; 0: no limit.
  size_t MaxConnectionsPerClient = 0;
  TWorkerPool::TSettings Workers;
  // false: every handler runs on the worker pool instead, the I/O threads never wait on one.
  bool HandlersOnIOThreads = true;
  std::chrono::milliseconds HandOverAfter{2};
  // Called for each accepted connection before it is served: raising there acts as
  // running out of memory for that connection. Empty in a real server.
  std::function<void()> AcceptFault;
  // With keep-alive the last piece of an answer must not wait for the client's
  // acknowledgement of the one before.
  bool NoDelay = false;
};

struct TListenSocket {
  int Fd = -1;       // owned by the caller, open until Stop() has returned
  uint16_t Port = 0; // local port of its connections
  // Set: its connections speak TLS with this context.
  std::shared_ptr<const TTlsContext> Tls;
};

class TConnectionEngine {
public:
  TConnectionEngine(TEngineSettings settings, TWebRequestHandler& handler);
  ~TConnectionEngine(); // Stop()
  TConnectionEngine(const TConnectionEngine&) = delete;
  TConnectionEngine& operator=(const TConnectionEngine&) = delete;

  // Starts the I/O threads on the listening sockets; raises EWebError when one cannot start.
  void Start(const std::vector<TListenSocket>& listeners);
  // No more connections are taken; connections with no request in flight close at once,
  // the others after their answer.
  void StopAccepting();
  // Closes every connection, waits for the handlers still running, ends every thread.
  void Stop();

  size_t OpenConnections() const;
  size_t RequestsInFlight() const;
  size_t WorkerThreads() const { return FWorkers ? FWorkers->ThreadCount() : 0; }
  size_t IdleWorkerThreads() const { return FWorkers ? FWorkers->IdleCount() : 0; }
  size_t IOThreads() const { return FLoops.size(); }

  // What the I/O threads share.
  struct TShared;

private:
  std::shared_ptr<TShared> FShared;
  std::unique_ptr<TWorkerPool> FWorkers;
  std::vector<std::unique_ptr<TIOLoop>> FLoops;
  // Hands over the I/O threads held by slow handlers.
  std::thread FWatch;
  bool FStopped = true;
};

} // namespace hosting
