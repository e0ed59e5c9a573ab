/*
 * Joins the server's layers: the handler learns here which web module class to create, and the
 * session functions act on one process-wide manager. SIGHUP handling alone runs on a thread of its
 * own, detached for the life of the process.
 */
#include "app/Wiring.h"

#include <csignal>
#include <cstring>
#include <thread>

#include <pthread.h>

#include "server/SessionManager.h"
#include "web/Unit2.h"

namespace app {

hosting::TWebModuleClass ProgramWebModuleClass() {
  return hosting::WebModuleClassOf<web::TWebModule2>();
}

void ConnectWebModule(hosting::TWebRequestHandler& handler) {
  handler.SetWebModuleClass(ProgramWebModuleClass());
}

void ShutDownHost(hosting::TWebRequestHandler& handler) {
  handler.ReleaseCachedModules();
}

void LimitSessions(std::size_t maxSessions) {
  server::TDSSessionManager::Instance().SetMaxSessions(maxSessions);
}

std::function<void()> EndAllSessionsHook() {
  return [] { server::TDSSessionManager::Instance().TerminateAllSessions(); };
}

void ReopenOnHangup(std::shared_ptr<hosting::TLogFile> log) {
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  // New threads inherit this mask, the waiting one included. sigwait needs the signal blocked, or
  // its default action would end the process.
  pthread_sigmask(SIG_BLOCK, &hangup, nullptr);
  // Holds the log weakly: the log's owner must be able to free it, which writes out what
  // it still buffers.
  std::thread([weakLog = std::weak_ptr<hosting::TLogFile>(log), hangup] {
    for (;;) {
      int received = 0;
      if (sigwait(&hangup, &received) != 0)
        continue;
      // Owns the log for one pass only; once it has been freed, lock gives null and SIGHUP has no
      // effect.
      const std::shared_ptr<hosting::TLogFile> log = weakLog.lock();
      if (log && !log->Reopen())
        hosting::LogError("", "Cannot reopen the access log " + log->Path() + ": " +
                                  std::strerror(errno) + "; still writing to the old file");
    }
  }).detach();
}

} // namespace app
