// A server that runs out of descriptors: a crowd of idle connections takes every
// descriptor it may open, and it must still answer, 503 while full and 200 again once
// the crowd has gone. The server runs in a child process with its own limit, its
// clients in a grandchild.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hosting/WebRequestHandler.h"
#include "hosting/WebResponse.h"
#include "support/BridgeTesting.h"

namespace reliability {
namespace {

constexpr rlim_t ServerDescriptors = 1024;
constexpr int IdleConnections = 1100;

class TOkModule : public hosting::TAbstractWebModule {
public:
  bool DispatchRequest(hosting::TWebRequest&, hosting::TWebResponse& response) override {
    response.SetContent("ok");
    return true;
  }
};

// A loopback connection whose connect and reads give up after a few seconds, or -1.
int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The status code of a GET on a new connection; 0 when none came.
int StatusOfAGet(uint16_t port) {
  const int fd = Connect(port);
  if (fd < 0)
    return 0;
  const std::string_view request = "GET / HTTP/1.0\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char reply[16] = {};
  size_t got = 0;
  while (got < 12) {
    const ssize_t n = ::recv(fd, reply + got, 12 - got, 0);
    if (n <= 0)
      break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  const std::string_view text(reply, got);
  return got == 12 && text.starts_with("HTTP/1.1 ") ? std::stoi(std::string(text.substr(9, 3))) : 0;
}

// The grandchild: opens the idle crowd, checks the answers while it stands and after it
// has gone, and exits with 0 or the number of the check that failed.
[[noreturn]] void RunClients(int portPipe) {
  uint16_t port = 0;
  if (::read(portPipe, &port, sizeof port) != sizeof port)
    std::_Exit(10);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < IdleConnections + 64)
    std::_Exit(11);
  std::vector<int> crowd;
  for (int i = 0; i < IdleConnections; ++i) {
    const int fd = Connect(port);
    if (fd < 0)
      std::_Exit(12);
    crowd.push_back(fd);
  }
  // Full once the last of the crowd are refused (threads start slowly under sanitizers).
  std::vector<pollfd> answered;
  for (int fd : crowd)
    answered.push_back({fd, POLLIN, 0});
  if (::poll(answered.data(), answered.size(), 120000) <= 0)
    std::_Exit(13);
  // Every further connection is refused at once, none waits in the queue.
  for (int i = 0; i < 3; ++i)
    if (StatusOfAGet(port) != 503)
      std::_Exit(14);
  for (int fd : crowd)
    ::close(fd);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (StatusOfAGet(port) != 200) {
    if (std::chrono::steady_clock::now() > deadline)
      std::_Exit(15);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::_Exit(0);
}

// The child: the server, under a limit its idle crowd exceeds.
[[noreturn]] void ServeAnIdleCrowdBeyondTheDescriptorLimit() {
  int portPipe[2];
  if (::pipe2(portPipe, O_CLOEXEC) != 0)
    std::_Exit(2);
  const pid_t clients = ::fork(); // before any thread exists here
  if (clients < 0)
    std::_Exit(3);
  if (clients == 0)
    RunClients(portPipe[0]);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min(limit.rlim_max, ServerDescriptors);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    std::_Exit(4);
  int verdict = 5;
  {
    webtesting::TTestServer server(hosting::WebModuleClassOf<TOkModule>());
    const uint16_t port = server.Port();
    if (::write(portPipe[1], &port, sizeof port) != sizeof port)
      std::_Exit(6);
    int status = 0;
    if (::waitpid(clients, &status, 0) == clients && WIFEXITED(status))
      verdict = WEXITSTATUS(status);
  }
  std::_Exit(verdict);
}

} // namespace

TEST(Exhaustion, IdleCrowdBeyondTheDescriptorLimitLeavesTheServerAnswering) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checker needs a spare descriptor (a pipe) to check object
  // types, and reports false errors in a process that has none.
  GTEST_SKIP() << "needs spare descriptors under sanitizers";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ServeAnIdleCrowdBeyondTheDescriptorLimit(), ::testing::ExitedWithCode(0), "");
}

} // namespace reliability
