// calculator: a small server built on restdesk. Serves TCalculator over REST, its home
// page /calculator and the test page, until SIGINT or SIGTERM. It listens on the loopback
// address only: an example has no business on the network.
//
//   calculator [--port PORT]     default port 8080; 0 takes any free port
//   calculator --write-proxy DIR  the build's step: writes js/serverfunctions.js into DIR

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include <pthread.h>

#include "CalculatorModule.h"
#include "hosting/HTTPWebBridge.h"
#include "hosting/WebRequestHandler.h"
#include "server/SessionManager.h"
#include "web/BrowserFiles.h"

namespace {

std::string Usage() {
  return "Usage: calculator [--port PORT]\n"
         "       calculator --write-proxy DIR\n"
         "Serves the calculator on this machine's loopback address until SIGINT or SIGTERM.\n"
         "\n"
         "  --port PORT    port to listen on (default 8080; 0: any free port)\n" +
         web::WriteProxyUsageLine() + "  -h, --help     show this help and exit\n";
}

// The port text as a number from 0 to 65535, or -1.
int ParsePort(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  const int port = std::stoi(text);
  return port <= 65535 ? port : -1;
}

} // namespace

int main(int argc, char** argv) {
  // [write-proxy]
  const hosting::TWebModuleClass moduleClass =
      hosting::WebModuleClassOf<calculator::TCalculatorModule>();
  if (const auto exitCode = web::HandleWriteProxyOption(argc, argv, moduleClass, std::cerr))
    return *exitCode;
  // [/write-proxy]

  int port = 8080;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::cout << Usage();
      return 0;
    }
    if (argument == "--port" && i + 1 < argc && (port = ParsePort(argv[++i])) >= 0)
      continue;
    std::cerr << "calculator: bad argument '" << argument << "'\n" << Usage();
    return 2;
  }

  // [serve]
  // Only this thread takes the stop signals: block them before any server thread exists,
  // and undo the "ignore" a shell gives background jobs.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);

  hosting::TWebRequestHandler& handler = *hosting::WebRequestHandler();
  handler.SetWebModuleClass(moduleClass);
  hosting::THTTPWebBridge server;
  try {
    server.Bindings().push_back(
        {hosting::TIPVersion::IPv4, "127.0.0.1", static_cast<uint16_t>(port)});
    server.SetActive(true);
  } catch (const std::exception& error) {
    std::cerr << "calculator: " << error.what() << '\n';
    return 1;
  }
  std::cout << "calculator listening on port " << server.ListeningPorts().front() << std::endl;

  int received = 0;
  sigwait(&stopSignals, &received);
  server::TDSSessionManager::Instance().TerminateAllSessions();
  server.SetActive(false);
  handler.ReleaseCachedModules();
  return 0;
  // [/serve]
}
