#include "app/Headless.h"

#include <csignal>

#include <pthread.h>

#include "app/ErrorBox.h"
#include "app/IntegerText.h"

namespace app {

namespace {

// Blocks SIGINT and SIGTERM in this thread and every thread started while it lives, so
// that only Wait receives them. A shell starts background jobs with SIGINT ignored; that
// is undone here, or SIGINT could never stop the server.
class TStopSignals {
public:
  TStopSignals() {
    sigemptyset(&FSignals);
    sigaddset(&FSignals, SIGINT);
    sigaddset(&FSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &FSignals, &FPreviousMask);
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigaction(SIGINT, &defaultAction, &FPreviousInt);
    sigaction(SIGTERM, &defaultAction, &FPreviousTerm);
  }
  ~TStopSignals() {
    // A second signal during shutdown must not kill the process once unblocked.
    const timespec now{0, 0};
    while (sigtimedwait(&FSignals, nullptr, &now) > 0) {
    }
    sigaction(SIGINT, &FPreviousInt, nullptr);
    sigaction(SIGTERM, &FPreviousTerm, nullptr);
    pthread_sigmask(SIG_SETMASK, &FPreviousMask, nullptr);
  }
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;

  void Wait() {
    int received = 0;
    sigwait(&FSignals, &received);
  }

private:
  sigset_t FSignals;
  sigset_t FPreviousMask;
  struct sigaction FPreviousInt {};
  struct sigaction FPreviousTerm {};
};

} // namespace

int RunHeadless(const std::string& portText, const std::function<void()>& endAllSessions,
                std::ostream& out, std::ostream& err, hosting::THTTPWebBridge::TSettings settings) {
  TStopSignals stopSignals;
  hosting::THTTPWebBridge server(settings);
  try {
    server.ClearBindings();
    server.SetDefaultPort(StrToInt(portText));
    server.SetActive(true);
  } catch (const std::exception& error) {
    err << WithFullStop(error.what()) << std::endl;
    return 1;
  }
  const std::vector<uint16_t> ports = server.ListeningPorts();
  out << "restdesk listening on port " << (ports.empty() ? server.DefaultPort() : ports.front())
      << std::endl;

  stopSignals.Wait();
  int exitCode = 0;
  try {
    if (endAllSessions)
      endAllSessions();
  } catch (const std::exception& error) {
    err << WithFullStop(error.what()) << std::endl;
    exitCode = 1;
  }
  server.SetActive(false);
  server.ClearBindings();
  return exitCode;
}

} // namespace app
