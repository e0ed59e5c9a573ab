/*
 * Connects command-line choices to the objects that enforce them: the login check, the
 * dispatcher's limits, and the process-wide session limit, session manager and metrics. Most
 * functions only pass settings on at start-up; the session hook, the metric sources and the log
 * thread do their work later, while the server runs.
 */
#include "runner/Services.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <pthread.h>

#include "hosting/Metrics.h"
#include "runner/UsersFile.h"
#include "server/ClientSessionLimit.h"
#include "server/SessionManager.h"

namespace runner {

std::optional<server::TDSAuthenticationManager::TSettings> TSecurity::Authentication() const {
  if (!Users)
    return std::nullopt;
  server::TDSAuthenticationManager::TSettings manager;
  // The callback copies the shared pointer, so the users outlive this TSecurity, and it consults
  // the same object that a reload changes.
  manager.OnUserAuthenticate = [users = Users](const std::string& user, const std::string& password,
                                               const hosting::TWebRequest&,
                                               std::vector<std::string>& roles) {
    return users->Check(user, password, roles);
  };
  return manager;
}

void TRequestLimits::ApplyTo(server::TDSHTTPWebDispatcher::TSettings& dispatcher) const {
  dispatcher.MaxBatchCommands = MaxBatchCommands;
  dispatcher.MaxReplyBytes = MaxReplyBytes;
  dispatcher.MaxCachedBytes = MaxCachedBytes;
  dispatcher.MaxCachedBytesTotal = MaxCachedBytesTotal;
}

void LimitNewSessions(std::size_t perSecond) {
  // Five per second gives a rate of 5 and a burst of 50.
  server::TClientSessionLimit::Instance().Configure(
      {.PerSecond = static_cast<double>(perSecond),
       .Burst = 10.0 * static_cast<double>(perSecond)});
}

void AllowOrigins(hosting::TWebRequestHandler& handler, const std::vector<std::string>& origins) {
  if (!origins.empty())
    handler.SetCorsPolicy(hosting::TCorsPolicy({origins}));
}

void ShutDownHost(hosting::TWebRequestHandler& handler) {
  handler.ReleaseCachedModules();
}

void LimitSessions(std::size_t maxSessions) {
  server::TDSSessionManager::Instance().SetMaxSessions(maxSessions);
}

void AddSessionMetrics() {
  auto& metrics = hosting::ServerMetrics();
  // Each metric source keeps a copy of this lambda and asks the manager anew when read, so the
  // three values may come from slightly different moments.
  const auto counts = [] { return server::TDSSessionManager::Instance().Counts(); };
  metrics.AddSource("restdesk_sessions", "Live REST sessions.", "gauge",
                    [counts] { return double(counts().Live); });
  metrics.AddSource("restdesk_sessions_created_total", "REST sessions made.", "counter",
                    [counts] { return double(counts().Created); });
  metrics.AddSource("restdesk_sessions_evicted_total",
                    "REST sessions ended to make room under --max-sessions.", "counter",
                    [counts] { return double(counts().Evicted); });
}

std::function<void()> EndAllSessionsHook() {
  // The manager is looked up when the hook is called, not when it is made.
  return [] { server::TDSSessionManager::Instance().TerminateAllSessions(); };
}

void ReopenOnHangup(std::shared_ptr<hosting::TLogFile> log) {
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  // Blocked before the thread starts, because a new thread inherits the mask and sigwait needs the
  // signal blocked. Left unblocked, SIGHUP would by default end the process.
  pthread_sigmask(SIG_BLOCK, &hangup, nullptr);
  // Holds the log weakly: the log's owner must be able to free it, which writes out what
  // it still buffers.
  std::thread([weakLog = std::weak_ptr<hosting::TLogFile>(log), hangup] {
    for (;;) {
      int received = 0;
      if (sigwait(&hangup, &received) != 0)
        continue;
      // The strong reference lasts for one pass of the loop, so waiting never keeps the log alive.
      // Once the log is gone, the thread still takes each SIGHUP and does nothing with it.
      const std::shared_ptr<hosting::TLogFile> log = weakLog.lock();
      if (log && !log->Reopen())
        hosting::LogError("", "Cannot reopen the access log " + log->Path() + ": " +
                                  std::strerror(errno) + "; still writing to the old file");
    }
  }).detach();
}

} // namespace runner
