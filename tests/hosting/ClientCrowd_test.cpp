// A crowd from one address (idle, slowloris, reconnecting slowloris, slow uploads) beside
// a probe from another: with a per-client connection limit and a minimum rate the probe
// is always answered. Loopback only: 127.0.0.2 is the crowd, 127.0.0.1 the probe.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "hosting/HTTPWebBridge.h"
#include "hosting/WebRequestHandler.h"
#include "support/BridgeTesting.h"

using namespace hosting;
using namespace std::chrono_literals;
using webtesting::TClient;
using webtesting::TTestServer;

namespace {

class TOkModule : public TAbstractWebModule {
public:
  bool DispatchRequest(TWebRequest&, TWebResponse& response) override {
    response.SetContent("ok");
    return true;
  }
};

// A connection from 127.0.0.2; -1 when it could not connect.
int ConnectFromCrowd(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void SendText(int fd, const std::string& text) {
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Whether the server has closed the connection (reads until end of file or timeoutMs).
bool ClosedByServer(int fd, int timeoutMs) {
  timeval wait{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char sink[512];
  for (;;) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET))
      return true;
    if (n < 0)
      return false;
  }
}

std::string Probe(uint16_t port) {
  TClient client(port);
  client.Send("GET /p HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  return client.ReadAll(5000);
}

THTTPWebBridge::TSettings CrowdSettings() {
  THTTPWebBridge::TSettings settings = TTestServer::DefaultSettings();
  settings.MaxConnections = 50;
  settings.MaxConnectionsPerClient = 40;
  settings.MinRate = 100;
  settings.MinRateGrace = 300ms;
  settings.KeepAlive = true;
  return settings;
}

// The example of the guide.
TEST(ClientCrowd, SettingsOfTheGuide) {
  // [crowd-limits]
  hosting::THTTPWebBridge::TSettings settings;
  settings.MaxConnectionsPerClient = 100;           // more from one address (IPv6: /64): 503
  settings.MinRate = 500;                           // bytes a second a request must average...
  settings.MinRateGrace = std::chrono::seconds(10); // ...once this has passed: else closed
  // [/crowd-limits]
  settings.DefaultPort = 0;
  TTestServer server(WebModuleClassOf<TOkModule>(), settings);
  EXPECT_TRUE(Probe(server.Port()).starts_with("HTTP/1.1 200 OK"));
}

TEST(ClientCrowd, ProbesOfAnotherClientAreAnsweredBesideTheCrowd) {
  TTestServer server(WebModuleClassOf<TOkModule>(), CrowdSettings());
  const uint16_t port = server.Port();
  std::atomic<bool> done{false};
  std::vector<std::thread> crowd;
  const auto crowdMember = [&](int kind) {
    while (!done) {
      const int fd = ConnectFromCrowd(port);
      if (fd < 0) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (kind == 1 || kind == 2) // slowloris: a header line now and then
        SendText(fd, "GET /p HTTP/1.1\r\n");
      if (kind == 3) // slow upload: a head at once, then a byte now and then
        SendText(fd, "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n");
      for (int i = 0; !done && i < (kind == 2 ? 3 : 1000); ++i) {
        std::this_thread::sleep_for(50ms);
        SendText(fd, kind == 3 ? "x" : kind == 0 ? "" : "X-A: b\r\n");
      }
      ::close(fd); // the reconnecting kind comes back at once
    }
  };
  for (int i = 0; i < 80; ++i)
    crowd.emplace_back(crowdMember, i % 4);
  std::this_thread::sleep_for(200ms);
  int answered = 0;
  const int probes = 30;
  for (int i = 0; i < probes; ++i) {
    answered += Probe(port).starts_with("HTTP/1.1 200 OK") ? 1 : 0;
    std::this_thread::sleep_for(30ms);
  }
  done = true;
  for (auto& thread : crowd)
    thread.join();
  EXPECT_EQ(answered, probes);
}

TEST(ClientCrowd, ConnectionsBeyondTheClientsLimitGet503AndFreePlacesAreReused) {
  auto settings = CrowdSettings();
  settings.MaxConnectionsPerClient = 2;
  settings.MinRate = 0;
  TTestServer server(WebModuleClassOf<TOkModule>(), settings);
  const uint16_t port = server.Port();
  const int first = ConnectFromCrowd(port), second = ConnectFromCrowd(port);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  std::this_thread::sleep_for(100ms); // both accepted
  {
    const int third = ConnectFromCrowd(port);
    ASSERT_GE(third, 0);
    std::string reply(256, '\0');
    timeval wait{5, 0};
    ::setsockopt(third, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const ssize_t n = ::recv(third, reply.data(), reply.size(), 0);
    reply.resize(n > 0 ? n : 0);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 Service Unavailable")) << reply;
    ::close(third);
  }
  // Another address is not counted with them.
  EXPECT_TRUE(Probe(port).starts_with("HTTP/1.1 200 OK"));
  // A closed connection gives its place back.
  ::close(first);
  std::this_thread::sleep_for(100ms);
  const int again = ConnectFromCrowd(port);
  SendText(again, "GET /p HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  char head[16] = {};
  ::recv(again, head, sizeof head - 1, MSG_WAITALL);
  EXPECT_STREQ(head, "HTTP/1.1 200 OK");
  ::close(again);
  ::close(second);
}

TEST(ClientCrowd, MinimumRateClosesSlowRequestsAfterTheGraceOnly) {
  auto settings = CrowdSettings();
  settings.MinRateGrace = 400ms;
  TTestServer server(WebModuleClassOf<TOkModule>(), settings);
  const uint16_t port = server.Port();
  const struct {
    const char* Name;
    std::string Start;
    bool Closed; // by 1 s, when it trickles a byte every 50 ms (20 B/s < 100 B/s)
  } cases[] = {
      {"idle", "", true},
      {"slow head", "GET /p HTTP/1.1\r\n", true},
      {"slow body", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n", true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.Name);
    const int fd = ConnectFromCrowd(port);
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    SendText(fd, row.Start);
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - start < 1500ms) {
      if (!row.Start.empty())
        SendText(fd, "x");
      closed = ClosedByServer(fd, 50);
    }
    EXPECT_EQ(closed, row.Closed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms); // not before the grace
    ::close(fd);
  }
  // A request that keeps up the rate is answered after the grace, however long it takes.
  const int fd = ConnectFromCrowd(port);
  ASSERT_GE(fd, 0);
  SendText(fd, "POST /p HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 60\r\n\r\n");
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(100ms);
    SendText(fd, "0123456789");
  }
  char head[16] = {};
  ::recv(fd, head, sizeof head - 1, MSG_WAITALL);
  EXPECT_STREQ(head, "HTTP/1.1 200 OK");
  ::close(fd);
}

} // namespace
