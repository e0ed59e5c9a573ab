/*
 * Runs a web bridge for the tests and gives them a plain socket client that reaches it over
 * loopback. A TTestServer starts its bridge while being constructed and notes the port, which
 * Exchange uses to connect, send one request and read the answer. The client gathers all it
 * receives in one buffer, so a later read returns the earlier bytes as well.
 */
#include "BridgeTesting.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace webtesting {

using namespace hosting;

THTTPWebBridge::TSettings TTestServer::DefaultSettings() {
  THTTPWebBridge::TSettings settings;
  // Port 0 lets the system pick a free port; Start reads back the real one.
  settings.DefaultPort = 0;
  return settings;
}

// FHandler is taken from FOwnHandler, so the class must declare FOwnHandler first.
TTestServer::TTestServer(TWebModuleClass moduleClass, THTTPWebBridge::TSettings settings)
    : FOwnHandler(std::make_unique<TWebRequestHandler>()), FHandler(FOwnHandler.get()) {
  FHandler->SetWebModuleClass(std::move(moduleClass));
  Start(std::move(settings));
}

// The handler is only borrowed and must outlive this server.
TTestServer::TTestServer(TWebRequestHandler& handler, THTTPWebBridge::TSettings settings)
    : FHandler(&handler) {
  Start(std::move(settings));
}

void TTestServer::Start(THTTPWebBridge::TSettings settings) {
  // The IPv6 port the system gave IPv4 may be taken; try a few ephemeral ports.
  for (int attempt = 0;; ++attempt) {
    // Each attempt gets a new bridge; the settings are not moved from, as the next attempt needs
    // them.
    FBridge = std::make_unique<THTTPWebBridge>(settings, FHandler);
    try {
      FBridge->SetActive(true);
      FPort = FBridge->ListeningPorts().at(0);
      return;
    } catch (const EWebError&) {
      // Attempts count from 0, so the sixth failure is the one passed on.
      if (attempt == 5)
        throw;
    }
  }
}

TTestServer::~TTestServer() {
  // The bridge holds a pointer to the handler, so it goes first, whatever the order of the
  // members.
  FBridge.reset();
}

std::string TTestServer::Exchange(std::string_view request, bool ipv6) const {
  TClient client(FPort, ipv6);
  if (!client.Connected())
    throw std::runtime_error("cannot connect to the test server");
  client.Send(request);
  // If the server keeps the connection open, this lasts until the timeout of ReadAll.
  return client.ReadAll();
}

TClient::TClient(uint16_t port, bool ipv6) {
  FFd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FFd < 0)
    return;
  int result;
  if (ipv6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    result = ::connect(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    result = ::connect(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (result != 0) {
    ::close(FFd);
    // Keeps the destructor from closing the descriptor a second time.
    FFd = -1;
  }
}

TClient::~TClient() {
  if (FFd >= 0)
    ::close(FFd);
}

void TClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and end the test
    // process. A call may take only part of the bytes, hence the loop.
    ssize_t n = ::send(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0)
      return; // the server may close early; what it answered is still readable
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void TClient::CloseWrite() {
  ::shutdown(FFd, SHUT_WR);
}

namespace {

// Reads what arrives within the time left; false at the end of the stream or on timeout.
bool ReadSome(int fd, std::string& into, std::chrono::steady_clock::time_point deadline,
              bool& closed) {
  // Rounds down, so less than a whole millisecond counts as no time left.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now())
                  .count();
  if (left <= 0)
    return false;
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(left)) <= 0)
    return false;
  char buffer[65536];
  ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n <= 0) {
    // Set at the end of the stream and on a receive error, but not on a timeout; ClosedByServer
    // relies on the difference.
    closed = true;
    return false;
  }
  into.append(buffer, static_cast<size_t>(n));
  return true;
}

} // namespace

std::string TClient::ReadAll(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool closed = false;
  while (ReadSome(FFd, FReceived, deadline, closed)) {
  }
  return FReceived;
}

std::string TClient::ReadUntil(std::string_view text, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool closed = false;
  // Looks in the buffer first, so text that came with an earlier read returns at once. The result
  // may lack the text if the stream ended or time ran out.
  while (FReceived.find(text) == std::string::npos && ReadSome(FFd, FReceived, deadline, closed)) {
  }
  return FReceived;
}

bool TClient::ClosedByServer(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool closed = false;
  while (ReadSome(FFd, FReceived, deadline, closed)) {
  }
  return closed;
}

bool SystemHasIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  // The socket may open even where ::1 is not configured; binding to it settles the question.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

} // namespace webtesting
