/*
 * Runs the server without a window, from opening its ports to a drained stop. RunHeadless blocks
 * the stop signals, starts the server and the optional probe listener, announces the ports and
 * then waits in its own thread for signals. SIGHUP reopens the log and reloads the certificate,
 * while SIGINT or SIGTERM begins the drain, after which sessions end and the listeners close. The
 * order matters at both ends: the signal mask must be set before threads start, and the metric
 * source that refers to the server must be removed before the server is destroyed.
 */
#include "runner/Headless.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "hosting/Metrics.h"
#include "hosting/ServerLog.h"
#include "hosting/TlsTransport.h"
#include "hosting/WebRequestHandler.h"
#include "runner/IntegerText.h"
#include "runner/MessageText.h"

namespace runner {

namespace {

// Blocks SIGINT, SIGTERM and SIGHUP in this thread and every thread started while it
// lives, so that only Wait receives them. A shell starts background jobs with SIGINT
// ignored; that is undone here, or SIGINT could never stop the server.
class TSignals {
public:
  TSignals() {
    sigemptyset(&FSignals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
      sigaddset(&FSignals, signal);
    // Blocked before the default actions are installed: a signal arriving between the two steps
    // stays pending instead of ending the process. The old mask and actions are kept for the
    // destructor.
    pthread_sigmask(SIG_BLOCK, &FSignals, &FPreviousMask);
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigaction(SIGINT, &defaultAction, &FPreviousInt);
    sigaction(SIGTERM, &defaultAction, &FPreviousTerm);
    sigaction(SIGHUP, &defaultAction, &FPreviousHup);
  }
  ~TSignals() {
    // A further signal during shutdown must not kill the process once unblocked.
    const timespec now{0, 0};
    // The zero timeout makes this a poll: each call takes one pending signal, and the loop ends
    // when none is left.
    while (sigtimedwait(&FSignals, nullptr, &now) > 0) {
    }
    // The old actions return before the old mask, so by the time signals are unblocked their
    // former handling is in place.
    sigaction(SIGINT, &FPreviousInt, nullptr);
    sigaction(SIGTERM, &FPreviousTerm, nullptr);
    sigaction(SIGHUP, &FPreviousHup, nullptr);
    pthread_sigmask(SIG_SETMASK, &FPreviousMask, nullptr);
  }
  TSignals(const TSignals&) = delete;
  TSignals& operator=(const TSignals&) = delete;

  int Wait() {
    int received = 0;
    sigwait(&FSignals, &received);
    return received;
  }
  // 0 when none came within the time.
  int Wait(std::chrono::milliseconds time) {
    // Split because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
    const timespec wait{static_cast<time_t>(time.count() / 1000),
                        static_cast<long>(time.count() % 1000 * 1000000)};
    // A timeout and an interrupted wait both give -1 and are reported as 0, so a caller that needs
    // the full time must check the clock itself.
    const int received = sigtimedwait(&FSignals, nullptr, &wait);
    return received > 0 ? received : 0;
  }

private:
  sigset_t FSignals;
  sigset_t FPreviousMask;
  struct sigaction FPreviousInt {};
  struct sigaction FPreviousTerm {};
  struct sigaction FPreviousHup {};
};

std::string BindingText(const hosting::TBinding& binding) {
  std::string address = binding.IP;
  if (address.empty())
    address = binding.IPVersion == hosting::TIPVersion::IPv6 ? "::" : "0.0.0.0";
  if (binding.IPVersion == hosting::TIPVersion::IPv6)
    address = "[" + address + "]";
  return address + ":" + std::to_string(binding.Port);
}

// Writes one line for any error, a second with address and system reason for an EBindError, and a
// third with advice when a port from 1 to 1023 was refused with EACCES.
void ReportFailedStart(const std::exception& error, const std::string& name, std::ostream& err) {
  err << WithFullStop(error.what()) << "\n";
  const auto* bindError = dynamic_cast<const hosting::EBindError*>(&error);
  if (!bindError)
    return;
  err << name << ": cannot listen on " << BindingText(bindError->Binding) << ": "
      << std::strerror(bindError->SystemError) << "\n";
  if (bindError->SystemError == EACCES && bindError->Binding.Port != 0 &&
      bindError->Binding.Port < 1024)
    err << name
        << ": ports below 1024 need a privilege: use a higher port (--port 8080), or "
           "give the program the capability CAP_NET_BIND_SERVICE\n";
}

// What the probe listener answers for any other path.
class TNotFoundModule : public hosting::TAbstractWebModule {
public:
  bool DispatchRequest(hosting::TWebRequest&, hosting::TWebResponse& response) override {
    response.SetStatusCode(404);
    response.SetContentType("text/plain; charset=utf-8");
    response.SetContent("Not Found\n");
    return true;
  }
};

// A listener of its own for the probes, so that monitoring can reach them on an address
// that clients cannot, while the server's own port leaves these paths to the web module.
class TProbeListener {
public:
  // Opens the listener at once and raises an error if that fails. The address must hold a colon
  // followed by the port in digits.
  TProbeListener(const std::string& address, hosting::TProbeSettings probes) {
    FHandler.SetWebModuleClass(hosting::WebModuleClassOf<TNotFoundModule>());
    FHandler.SetProbes(probes);
    hosting::THTTPWebBridge::TSettings settings;
    // Probes are few and quick: one thread of each kind serves them.
    settings.IOThreads = 1;
    settings.MaxWorkerThreads = 2;
    FServer = std::make_unique<hosting::THTTPWebBridge>(settings, &FHandler);
    // The last colon is the separator, since an IPv6 host has its own: "[::1]:9100" splits into
    // "[::1]" and 9100, and ResolveBindings takes off the brackets. ":9100" gives an empty host
    // and leaves the bindings empty.
    const size_t colon = address.rfind(':');
    std::string host = address.substr(0, colon);
    FServer->ClearBindings();
    FServer->SetDefaultPort(std::stoi(address.substr(colon + 1)));
    if (!host.empty())
      FServer->Bindings() = ResolveBindings({host}, FServer->DefaultPort());
    FServer->SetActive(true);
  }
  ~TProbeListener() {
    // The server stops before the handler lets go of its modules, because requests still running
    // may be using them.
    FServer->SetActive(false);
    FHandler.ReleaseCachedModules();
  }
  uint16_t Port() const {
    // Asks for the ports really open, which differ from the configured one when that is 0 and the
    // system picks a free port.
    const std::vector<uint16_t> ports = FServer->ListeningPorts();
    return ports.empty() ? FServer->DefaultPort() : ports.front();
  }

private:
  hosting::TWebRequestHandler FHandler; // before the server, which uses it to the end
  std::unique_ptr<hosting::THTTPWebBridge> FServer;
};

// Lets log rotation work: once the file has been renamed, reopening by path moves the output to a
// new one. The pointer is null when the access log is off.
void ReopenAccessLog(hosting::TLogFile* log) {
  if (log && !log->Reopen())
    hosting::LogError("", "Cannot reopen the access log " + log->Path() + ": " +
                              std::strerror(errno) + "; still writing to the old file");
}

} // namespace

std::vector<hosting::TBinding> ResolveBindings(const std::vector<std::string>& names,
                                               uint16_t port) {
  std::vector<hosting::TBinding> bindings;
  std::set<std::string> seen;
  for (const std::string& given : names) {
    std::string name = given;
    // getaddrinfo does not take brackets, so "[::1]" is passed as "::1".
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
      name = name.substr(1, name.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int error = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (error != 0)
      throw std::runtime_error(
          "Cannot resolve --bind " + given + ": " +
          (error == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(error)));
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      hosting::TBinding binding;
      binding.Port = port;
      if (entry->ai_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, text,
                    sizeof text);
      } else if (entry->ai_family == AF_INET6) {
        binding.IPVersion = hosting::TIPVersion::IPv6;
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr,
                    text, sizeof text);
      } else {
        continue;
      }
      binding.IP = text;
      // The IP text alone is enough as the key, because every binding here has the same port.
      if (seen.insert(binding.IP).second)
        bindings.push_back(binding);
    }
    ::freeaddrinfo(found);
  }
  return bindings;
}

// Sends state as one datagram to the socket named by NOTIFY_SOCKET, the systemd notification
// protocol. Returns false when the variable is unset or empty, the name is unusable or sending
// fails. RunHeadless ignores the result, so the server also runs without a service manager.
bool NotifyServiceManager(const std::string& state) {
  const char* socketName = std::getenv("NOTIFY_SOCKET");
  if (!socketName || !*socketName)
    return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(socketName);
  // The name must be shorter than sun_path, which leaves a path its terminating zero from the
  // cleared structure.
  if (length >= sizeof address.sun_path || (socketName[0] != '/' && socketName[0] != '@'))
    return false;
  std::memcpy(address.sun_path, socketName, length);
  if (socketName[0] == '@')
    address.sun_path[0] = '\0'; // an abstract name: not NUL-terminated
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  // The exact length matters for an abstract name, where trailing zeros would count as part of it.
  // With sun_path at offset 2, as on Linux, "@notify" gives 2 + 7 = 9.
  const auto addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const bool sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&address),
                             addressLength) == static_cast<ssize_t>(state.size());
  ::close(fd);
  return sent;
}

// The callback keeps a reference to server, so the source has to be removed while the server still
// exists; RunHeadless does this before it returns.
void AddConnectionMetrics(const hosting::THTTPWebBridge& server) {
  hosting::ServerMetrics().AddSource("restdesk_open_connections", "Connections being served now.",
                                     "gauge",
                                     [&server] { return double(server.OpenConnectionCount()); });
}

// Carries the parsed limits over unchanged, a 0 included. The access log is not set here;
// RunHeadless opens it.
hosting::THTTPWebBridge::TSettings ServerSettingsOf(const TCommandLine& commandLine) {
  hosting::THTTPWebBridge::TSettings settings;
  settings.MaxBody = commandLine.MaxBody;
  settings.ReadTimeout = std::chrono::seconds(commandLine.ReadTimeoutSeconds);
  settings.MaxConnections = commandLine.MaxConnections;
  settings.MaxConnectionsPerClient = commandLine.MaxConnectionsPerClient;
  settings.MinRate = commandLine.MinRate;
  settings.KeepAlive = commandLine.KeepAlive;
  settings.KeepAliveTimeout = std::chrono::seconds(commandLine.KeepAliveTimeoutSeconds);
  // An entry that does not parse as an address range is left out of the list.
  for (const std::string& proxy : commandLine.TrustedProxies)
    if (const auto range = hosting::TAddressRange::Parse(proxy))
      settings.TrustedProxies.push_back(*range);
  return settings;
}

// Blocks until a stop signal has been handled. Returns 0 after an orderly stop, and 1 when the
// start fails or endAllSessions raises an error. An empty endAllSessions is skipped.
int RunHeadless(const THeadlessOptions& options, const std::function<void()>& endAllSessions,
                std::ostream& out, std::ostream& err, hosting::THTTPWebBridge::TSettings settings) {
  // Must come before anything that starts a thread, since threads inherit the signal mask. Being
  // declared first, it is also destroyed last, after the server and the probe listener.
  TSignals stopSignals;
  std::unique_ptr<hosting::THTTPWebBridge> server;
  std::unique_ptr<TProbeListener> probes;
  std::shared_ptr<hosting::TTlsContext> tls;
  // Loaded before any port is opened, so an unusable certificate or key ends the run without ever
  // listening.
  if (!options.TlsCertFile.empty()) {
    try {
      tls = std::make_shared<hosting::TTlsContext>(options.TlsCertFile, options.TlsKeyFile);
    } catch (const std::exception& error) {
      err << "restdesk: " << error.what() << "\n";
      return 1;
    }
  }
  try {
    // The log has to be in the settings before the server is built from them. With "off" the
    // pointer stays as the caller gave it.
    if (options.AccessLog == "-")
      settings.AccessLog = hosting::TLogFile::OnDescriptor(STDOUT_FILENO);
    else if (options.AccessLog != "off")
      settings.AccessLog = hosting::TLogFile::Open(options.AccessLog);
    server = std::make_unique<hosting::THTTPWebBridge>(settings);
    server->ClearBindings();
    server->SetDefaultPort(StrToInt(options.PortText));
    if (!options.BindAddresses.empty())
      server->Bindings() = ResolveBindings(options.BindAddresses, server->DefaultPort());
    if (tls) {
      std::vector<hosting::TBinding>& bindings = server->Bindings();
      // The TLS context is attached to bindings, so an empty list is first written out as explicit
      // every-address bindings.
      if (bindings.empty())
        bindings = hosting::THTTPWebBridge::EveryAddress(server->DefaultPort());
      if (options.TlsPortText.empty()) {
        for (hosting::TBinding& binding : bindings)
          binding.Tls = tls;
      } else {
        const auto tlsPort = static_cast<uint16_t>(StrToInt(options.TlsPortText));
        // The count is fixed before the loop because the loop itself appends. Two addresses with
        // ports 8080 and 8443 become four bindings: both on 8080 first, then both on 8443. The
        // port report further down relies on this order.
        const size_t plain = bindings.size();
        for (size_t i = 0; i < plain; ++i) {
          hosting::TBinding secure = bindings[i];
          secure.Port = tlsPort;
          secure.Tls = tls;
          bindings.push_back(std::move(secure));
        }
      }
    }
    server->SetActive(true);
    // Opened last, but still part of the start: if it fails, the run ends with 1 although the main
    // port was already open.
    if (!options.ProbeAddress.empty())
      probes = std::make_unique<TProbeListener>(options.ProbeAddress, options.Probes);
  } catch (const std::exception& error) {
    ReportFailedStart(error, options.ProgramName, err);
    return 1;
  }
  const std::vector<uint16_t> ports = server->ListeningPorts();
  const uint16_t port = ports.empty() ? server->DefaultPort() : ports.front();
  AddConnectionMetrics(*server);
  hosting::SetReady(true);
  if (probes)
    out << options.ProgramName << " probes on port " << probes->Port() << "\n";
  // A plain listener comes first; the HTTPS ones say so.
  const bool firstSecure = tls && options.TlsPortText.empty();
  // std::endl flushes, so a script reading a pipe sees the port at once; the probe line before it
  // goes out with the same flush.
  out << options.ProgramName << " listening on port " << port << (firstSecure ? " (HTTPS)" : "")
      << std::endl;
  // The first HTTPS port sits halfway through the list: with four bindings, index 2. The size
  // check keeps the index within the ports reported.
  if (tls && !firstSecure && ports.size() > server->Bindings().size() / 2)
    out << options.ProgramName << " listening on port " << ports[server->Bindings().size() / 2]
        << " (HTTPS)" << std::endl;
  // Sent only once the ports are open, so units that wait for this service can connect as soon as
  // they start.
  NotifyServiceManager("READY=1\nSTATUS=Listening on port " + std::to_string(port) +
                       "\nMAINPID=" + std::to_string(::getpid()) + "\n");

  // Runs on SIGHUP, both in normal service and during the drain. A failed certificate reload is
  // logged and does not stop the remaining steps.
  const auto hangUp = [&] {
    ReopenAccessLog(settings.AccessLog.get());
    if (tls) {
      try {
        tls->Reload();
      } catch (const std::exception& error) {
        hosting::LogError("", std::string(error.what()) +
                                  "; HTTPS goes on with the certificate it had");
      }
    }
    if (options.OnHangup)
      options.OnHangup();
  };
  int received;
  // Each SIGHUP is handled and waited past; any other result ends normal service.
  while ((received = stopSignals.Wait()) == SIGHUP)
    hangUp();
  NotifyServiceManager("STOPPING=1\n");
  hosting::SetReady(false);
  // New connections stop here, while the probe listener stays up until the drain is over.
  server->StopAccepting();
  // Idle connections are closed at once; requests in flight finish, up to the drain time
  // or a second stop signal.
  const auto deadline = std::chrono::steady_clock::now() + options.DrainTime;
  // The steady clock keeps the deadline unaffected by changes to the system time. A drain time of
  // 0 skips the loop.
  while (server->OpenConnectionCount() > 0 && std::chrono::steady_clock::now() < deadline) {
    // The wait doubles as the pause between polls, so the connection count is read about every 20
    // ms, yet a second stop signal breaks the drain at once.
    received = stopSignals.Wait(std::chrono::milliseconds(20));
    if (received == SIGHUP)
      hangUp();
    else if (received != 0)
      break;
  }

  int exitCode = 0;
  try {
    // Sessions end after the drain, so that requests finishing during it still find theirs. An
    // error here changes the exit code but not the rest of the shutdown.
    if (endAllSessions)
      endAllSessions();
  } catch (const std::exception& error) {
    err << WithFullStop(error.what()) << std::endl;
    exitCode = 1;
  }
  probes.reset();
  // Removed while server is still alive, because the open-connections source calls into it.
  hosting::ServerMetrics().RemoveSources();
  server->SetActive(false);
  server->ClearBindings();
  return exitCode;
}

} // namespace runner
