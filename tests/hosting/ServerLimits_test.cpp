// The server's opt-in limits on the wire: bodies refused before they are read, and
// clients too slow with their request closed. Off, neither changes an answer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "hosting/HTTPWebBridge.h"
#include "hosting/WebRequestHandler.h"
#include "support/BridgeTesting.h"

using namespace hosting;
using namespace std::chrono_literals;
using webtesting::TClient;
using webtesting::TTestServer;

namespace {

std::atomic<int> Dispatched{0};

// Answers with the number of body bytes it got.
class TBodySizeModule : public TAbstractWebModule {
public:
  bool DispatchRequest(TWebRequest& request, TWebResponse& response) override {
    ++Dispatched;
    response.SetContent(std::to_string(request.Raw().Body.size()));
    return true;
  }
};

const std::string TooLong = "HTTP/1.1 413 Request Entity Too Long\r\nConnection: close\r\n"
                            "Content-Type: text/html; charset=ISO-8859-1\r\nContent-Length: 0\r\n\r\n";

std::string Served(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=ISO-8859-1\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

THTTPWebBridge::TSettings Limits(uint64_t maxBody, std::chrono::milliseconds readTimeout) {
  THTTPWebBridge::TSettings settings = TTestServer::DefaultSettings();
  settings.MaxBody = maxBody;
  settings.ReadTimeout = readTimeout;
  return settings;
}

class HTTPWebBridgeRequestLimits : public ::testing::Test {
protected:
  void SetUp() override { Dispatched = 0; }
};

TEST_F(HTTPWebBridgeRequestLimits, BodiesOverTheLimitGet413UnreadAndUndispatched) {
  TTestServer server(WebModuleClassOf<TBodySizeModule>(), Limits(10, 0ms));
  const std::string post = "POST /p HTTP/1.1\r\nHost: h\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* Name;
    std::string Request;
    std::string Answer;
  } cases[] = {
      {"length at the limit", post + "Content-Length: 10\r\n\r\n0123456789", Served("10")},
      {"length past the limit", post + "Content-Length: 11\r\n\r\n", TooLong},
      {"past the limit, asking to continue",
       post + "Content-Length: 11\r\nExpect: 100-continue\r\n\r\n", TooLong},
      {"chunks up to the limit", chunked + "5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n", Served("10")},
      {"a chunk growing past the limit", chunked + "5\r\n01234\r\n6\r\n", TooLong},
  };
  int served = 0;
  for (const auto& c : cases) {
    // The refused requests send no body: the answer must come before it.
    TClient client(server.Port());
    client.Send(c.Request);
    EXPECT_EQ(client.ReadAll(), c.Answer) << c.Name;
    served += c.Answer != TooLong;
  }
  EXPECT_EQ(Dispatched, served);
}

TEST_F(HTTPWebBridgeRequestLimits, RefusedBodyStillOnItsWayDoesNotDestroyTheAnswer) {
  TTestServer server(WebModuleClassOf<TBodySizeModule>(), Limits(1000, 0ms));
  TClient client(server.Port());
  client.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" +
              std::string(100000, 'x'));
  EXPECT_EQ(client.ReadAll(), TooLong);
}

TEST_F(HTTPWebBridgeRequestLimits, SettingsForAServiceRefuseOnlyWhatIsPastThem) {
  // [service-limits]
  hosting::THTTPWebBridge::TSettings settings;
  settings.MaxBody = 64 << 20;                     // a larger body: 413, and it is not read
  settings.ReadTimeout = std::chrono::seconds(60); // a slower head, or a longer gap in a body: closed
  // [/service-limits]
  settings.DefaultPort = 0;
  TTestServer server(WebModuleClassOf<TBodySizeModule>(), settings);
  EXPECT_EQ(server.Exchange("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 67108865\r\n\r\n"),
            TooLong);
  const std::string body(1 << 20, 'b');
  EXPECT_EQ(server.Exchange("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1048576\r\n\r\n" + body),
            Served("1048576"));
}

TEST_F(HTTPWebBridgeRequestLimits, WithoutLimitsLargeAndSlowRequestsAreServed) {
  TTestServer server(WebModuleClassOf<TBodySizeModule>());
  TClient client(server.Port());
  client.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\na");
  std::this_thread::sleep_for(400ms);
  client.Send("bc");
  EXPECT_EQ(client.ReadAll(), Served("3"));
}

// Sends the pieces with a pause after each; returns what came back until the close.
std::string SendSlowly(uint16_t port, const std::vector<std::string>& pieces,
                       std::chrono::milliseconds pause) {
  TClient client(port);
  for (const std::string& piece : pieces) {
    client.Send(piece);
    std::this_thread::sleep_for(pause);
  }
  return client.ReadAll();
}

TEST_F(HTTPWebBridgeRequestLimits, SlowHeadsAndLongGapsInBodiesAreClosedWithoutAnswer) {
  TTestServer server(WebModuleClassOf<TBodySizeModule>(), Limits(0, 300ms));
  // Each piece comes well within the time-out, but the head takes longer in all.
  EXPECT_EQ(SendSlowly(server.Port(),
                       {"POST / HTTP/1.1\r\n", "Host: h\r\n", "X-A: 1\r\n", "X-B: 2\r\n",
                        "X-C: 3\r\n", "Content-Length: 1\r\n\r\nx"},
                       100ms),
            "");
  // The head is in at once; the body then pauses longer than the time-out.
  EXPECT_EQ(SendSlowly(server.Port(), {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\na", "b"},
                       700ms),
            "");
  // A body whose pieces each follow within the time-out may take longer in all.
  EXPECT_EQ(SendSlowly(server.Port(),
                       {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n", "1", "2", "3",
                        "4", "5"},
                       100ms),
            Served("5"));
  EXPECT_EQ(Dispatched, 1);
}

} // namespace
