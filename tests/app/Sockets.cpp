/*
 * Gives tests a likely free loopback port, a check that something listens there, and a raw request
 * and response over TCP. Accepts and Exchange both open their socket through Connect and close it
 * before they return. FreePort only probes: it releases the port again, and the caller's server
 * binds it later.
 */
#include "Sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace testing_sockets {

namespace {

// Returns a descriptor the caller must close, or -1 with nothing left open.
int Connect(uint16_t port, bool ipv6) {
  const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  int result = -1;
  if (ipv6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (result != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int EphemeralStart() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int first = 0;
  // Keeps FreePort's range valid and its ports within 16 bits. An unreadable file also gives
  // 32768, so picks then run from 10000 to 32767.
  if (!(range >> first) || first <= 10001 || first > 65536)
    return 32768;
  return first;
}

} // namespace

uint16_t FreePort() {
  // Ports the kernel hands out (bind to 0) are soon reused as the local end of other
  // tests' client connections, which then take the port before our server binds it; so
  // pick at random from below the ephemeral range and check it is free.
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(10000, EphemeralStart() - 1);
  for (int attempt = 0; attempt < 500; ++attempt) {
    const uint16_t port = static_cast<uint16_t>(pick(random));
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (free)
      return port;
  }
  // No port was free in 500 tries; callers must not take 0 for a usable port.
  return 0;
}

bool Accepts(uint16_t port, bool ipv6) {
  const int fd = Connect(port, ipv6);
  if (fd < 0)
    return false;
  close(fd);
  return true;
}

std::string Exchange(uint16_t port, const std::string& request) {
  const int fd = Connect(port, false);
  if (fd < 0)
    return {};
  // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
  // that would end the test program.
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string response;
  char buffer[4096];
  for (int rounds = 0; rounds < 50; ++rounds) {
    pollfd waiting{fd, POLLIN, 0};
    // A quiet 100 ms uses up one of the 50 rounds, which bounds the wait for a silent server.
    if (poll(&waiting, 1, 100) <= 0)
      continue;
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0)
      break;
    response.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return response;
}

} // namespace testing_sockets
