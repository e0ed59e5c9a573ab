#pragma once
// The server without a window: started at once, stopped gracefully by SIGINT or SIGTERM.

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "hosting/HTTPWebBridge.h"
#include "hosting/Probes.h"
#include "runner/CommandLine.h"

namespace runner {

struct THeadlessOptions {
  std::string ProgramName = "restdesk";   // starts its lines: "NAME listening on port N"
  std::string PortText = "8080";          // the window's integer syntax
  std::vector<std::string> BindAddresses; // addresses or host names; none: every address
  std::string AccessLog = "-";            // "-": standard output; "off": none; else a file
  std::chrono::seconds DrainTime{10};     // how long a stop waits for requests in flight
  // Called on SIGHUP, after the access log is reopened (the users file is reread there).
  std::function<void()> OnHangup;
  // "ADDRESS:PORT" of a listener answering only these probes; empty: none.
  std::string ProbeAddress;
  hosting::TProbeSettings Probes;
  // HTTPS (both files given): on PortText, or on TlsPortText when not empty, beside plain
  // HTTP on PortText. SIGHUP rereads both files; a failure there keeps the old ones.
  std::string TlsCertFile;
  std::string TlsKeyFile;
  std::string TlsPortText;
};

// The server's settings with the limits given on the command line.
hosting::THTTPWebBridge::TSettings ServerSettingsOf(const TCommandLine& commandLine);

// Starts the server, writes "restdesk listening on port N" to out once it listens and
// tells the service manager (NOTIFY_SOCKET) it is ready. SIGHUP reopens the access log.
// The first SIGINT or SIGTERM stops accepting and lets the requests in flight finish
// for up to DrainTime; a second one, or the end of that time, stops the server as the
// window's "Stop" does (endAllSessions, when given, then deactivation). Returns 0.
// A failed start writes the message, the system's reason and a hint where one helps to
// err and returns 1. Call it before any other thread exists: the signals are blocked for
// the whole process while it runs.
int RunHeadless(const THeadlessOptions& options, const std::function<void()>& endAllSessions,
                std::ostream& out, std::ostream& err,
                hosting::THTTPWebBridge::TSettings settings = {});

// The bindings for the --bind values on port: each address as given, each host name as
// every address it resolves to. Raises an error naming the value that does not resolve.
std::vector<hosting::TBinding> ResolveBindings(const std::vector<std::string>& names,
                                               uint16_t port);

// Counts the open connections of server in the metrics while it lives.
void AddConnectionMetrics(const hosting::THTTPWebBridge& server);

// Sends state ("READY=1", "STOPPING=1", ...) to the service manager when NOTIFY_SOCKET
// names its socket (a path, or an abstract name after "@"). Returns whether it was sent.
bool NotifyServiceManager(const std::string& state);

} // namespace runner
