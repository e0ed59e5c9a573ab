#pragma once
// What the program plugs together at start-up, apart from the window.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hosting/ServerLog.h"

#include "hosting/WebRequestHandler.h"

namespace runner {
class TUsersFile;
}

namespace app {

// What the command line closes: who may open REST sessions, and whether the administrative
// classes show.
struct TSecurity {
  std::shared_ptr<const runner::TUsersFile> Users; // null: anyone
  bool HideAdmin = false;
};

// What one request may cost; 0: no bound (see the REST dispatcher's settings).
struct TRequestLimits {
  std::size_t MaxBatchCommands = 0;
  std::uint64_t MaxReplyBytes = 0;
  std::uint64_t MaxCachedBytes = 0;
  std::uint64_t MaxCachedBytesTotal = 0;
};

// The program's web module: serves its requests and generates its browser files; with
// docsPage, also the documentation page at /docs.
hosting::TWebModuleClass ProgramWebModuleClass(const TSecurity& security = {},
                                               bool docsPage = false,
                                               const TRequestLimits& limits = {});

// Requests are served by instances of the web module, which the handler creates on demand.
void ConnectWebModule(hosting::TWebRequestHandler& handler, const TSecurity& security = {},
                      bool docsPage = false, const TRequestLimits& limits = {});

// Pages from these origins may call the server from a browser; none: no CORS at all.
void AllowOrigins(hosting::TWebRequestHandler& handler, const std::vector<std::string>& origins);

// New REST sessions per second a client address may open, in bursts of ten times that;
// 0: no limit.
void LimitNewSessions(std::size_t perSecond);

// The host's part of shutting down, after the window and its server are gone: the cached
// web module instances are freed while the registries they leave still exist.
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

} // namespace app
