#pragma once
// The process-wide pieces a server program plugs together at start-up: who may log in,
// cross-origin calls, the session bound and its metrics, log rotation.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hosting/ServerLog.h"
#include "hosting/WebRequestHandler.h"
#include "server/AuthenticationManager.h"
#include "server/DSHTTPWebDispatcher.h"

namespace runner {

class TUsersFile;

// What the command line closes: who may open REST sessions, and whether the administrative
// classes show. A program's web module must apply both.
struct TSecurity {
  std::shared_ptr<const TUsersFile> Users; // null: anyone
  bool HideAdmin = false;

  // An authentication manager's settings checking Users; nothing when anyone may log in.
  std::optional<server::TDSAuthenticationManager::TSettings> Authentication() const;
};

// What one request may cost; 0: no bound (see the REST dispatcher's settings).
struct TRequestLimits {
  std::size_t MaxBatchCommands = 0;
  std::uint64_t MaxReplyBytes = 0;
  std::uint64_t MaxCachedBytes = 0;
  std::uint64_t MaxCachedBytesTotal = 0;

  bool Any() const {
    return MaxBatchCommands || MaxReplyBytes || MaxCachedBytes || MaxCachedBytesTotal;
  }
  // Sets the bounds in a REST dispatcher's settings.
  void ApplyTo(server::TDSHTTPWebDispatcher::TSettings& dispatcher) const;
};

// Everything the command line decides of a program's web module.
struct TModuleOptions {
  TSecurity Security;
  bool DocsPage = false; // the module answers /docs
  TRequestLimits Limits;
};

// New REST sessions per second a client address may open, in bursts of ten times that;
// 0: no limit.
void LimitNewSessions(std::size_t perSecond);

// Pages from these origins may call the server from a browser; none: no CORS at all.
void AllowOrigins(hosting::TWebRequestHandler& handler, const std::vector<std::string>& origins);

// The host's part of shutting down, after the server is gone: the cached web module
// instances are freed while the registries they leave still exist.
void ShutDownHost(hosting::TWebRequestHandler& handler);

// Sets how many sessions the process's session manager keeps alive at most.
void LimitSessions(std::size_t maxSessions);

// Adds the session manager's live, created and evicted sessions to the metrics.
void AddSessionMetrics();

// Ends every session of the process's session manager, whoever created it.
std::function<void()> EndAllSessionsHook();

// From now on SIGHUP reopens log (for log rotation) instead of ending the process. Call
// it before any other thread exists: SIGHUP is blocked in every thread but the one that
// waits for it.
void ReopenOnHangup(std::shared_ptr<hosting::TLogFile> log);

} // namespace runner
