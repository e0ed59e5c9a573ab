/*
 * Runs requests that a handler leaves unanswered and checks how they are finished later. The
 * module parks a request, registers a cancel callback and puts the pending answer in a global
 * list, from which the test thread takes it to answer, stream or abandon it. The list and the
 * cancel counter are shared by the server's threads and the test, and are reset before each
 * fixture test. A test has to wait for the entry to appear before it acts on it, because parking
 * happens on the server's side. The last test serves a connection from memory, where parking is
 * refused.
 */
#include "hosting/PendingAnswer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "hosting/Connection.h"
#include "support/BridgeTesting.h"

using namespace hosting;
using webtesting::TClient;
using webtesting::TTestServer;

namespace {

// The requests parked so far, for the test to answer from its own thread.
std::mutex ParkedLock;
// In order of parking. The shared pointers keep each pending answer alive after its handler has
// returned.
std::vector<std::shared_ptr<TPendingAnswer>> Parked;
std::atomic<int> Cancelled{0};

// Polls up to 2000 times at 5 ms, so it gives up after about ten seconds and returns null. The
// entry stays in the list, so the same index can be read again.
std::shared_ptr<TPendingAnswer> TakeParked(size_t index) {
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(ParkedLock);
      if (Parked.size() > index)
        return Parked[index];
    }
    // Sleeps with the lock released; otherwise the handler could hardly get in to add its entry.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return nullptr;
}

// "/park" and "/stream" wait parked; anything else answers at once. Where the server
// cannot park, "/park" answers "not parked".
class TParkingModule : public TAbstractWebModule {
public:
  bool DispatchRequest(TWebRequest& request, TWebResponse& response) override {
    const std::string& path = request.PathInfo();
    if (path == "/park" || path == "/stream") {
      auto pending = ParkRequest();
      if (!pending) {
        response.SetContent("not parked");
        return true;
      }
      // Registered before the entry is published below, so a test that sees the entry can rely on
      // its cancel being counted.
      pending->OnCancel([] { ++Cancelled; });
      if (path == "/stream")
        pending->StartStream([](TWebResponse& r) { r.SetContentType("text/event-stream"); });
      // On a parked request this content must not reach the client; the first test searches the
      // answer for it.
      response.SetContent("never sent");
      std::lock_guard lock(ParkedLock);
      Parked.push_back(pending);
      return true;
    }
    response.SetContent("at once");
    return true;
  }
};

struct ParkedAnswer : ::testing::Test {
  // The list and counter are globals that outlive a fixture, so entries of an earlier test would
  // otherwise satisfy TakeParked(0) at once.
  void SetUp() override {
    std::lock_guard lock(ParkedLock);
    Parked.clear();
    Cancelled = 0;
  }
  static THTTPWebBridge::TSettings Settings() {
    auto settings = TTestServer::DefaultSettings();
    settings.KeepAlive = true;
    settings.MaxWorkerThreads = 2;
    return settings;
  }
  TTestServer Server{WebModuleClassOf<TParkingModule>(), Settings()};
};

TEST_F(ParkedAnswer, IsWrittenWhenCompletedFromAnotherThreadAndTheConnectionCarriesOn) {
  TClient client(Server.Port());
  client.Send("GET /park HTTP/1.1\r\nHost: h\r\n\r\n");
  auto pending = TakeParked(0);
  ASSERT_TRUE(pending);
  // Joined at once: the point is that Answer is called from a thread that is neither the test's
  // nor the handler's.
  std::thread([pending] {
    pending->Answer([](TWebResponse& r) { r.SetContent("later"); });
  }).join();
  const std::string first = client.ReadUntil("later");
  EXPECT_NE(first.find("Connection: keep-alive"), std::string::npos) << first;
  EXPECT_EQ(first.find("never sent"), std::string::npos) << first;
  client.Send("GET /other HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string second = client.ReadUntil("at once");
  EXPECT_NE(second.find("at once"), std::string::npos);
  // Clients drop a kept connection by the time-out announced; a late answer says it too.
  const auto announced = [](const std::string& answer) {
    // The match starts with a line break, so the search for the end of the line starts two
    // characters on; from the match itself it would find that same break and give an empty string.
    const size_t at = answer.find("\r\nKeep-Alive: timeout=");
    return at == std::string::npos ? std::string() : answer.substr(at, answer.find("\r\n", at + 2) - at);
  };
  // Checked first, since two answers both lacking the header would compare equal below.
  EXPECT_NE("", announced(second)) << second;
  EXPECT_EQ(announced(second), announced(first)) << first;
}

TEST_F(ParkedAnswer, HoldsNoWorkerThread) {
  // Far more parked requests than the two worker threads.
  std::vector<std::unique_ptr<TClient>> waiting;
  for (int i = 0; i < 20; ++i) {
    waiting.push_back(std::make_unique<TClient>(Server.Port()));
    waiting.back()->Send("GET /park HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  // Index 19 exists only once all twenty requests are parked; if each held a thread, the list
  // would stop at two.
  ASSERT_TRUE(TakeParked(19));
  TClient other(Server.Port());
  other.Send("GET /other HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(other.ReadAll().find("at once"), std::string::npos);
}

TEST_F(ParkedAnswer, AStreamSendsItsPiecesAndEndsWithTheConnection) {
  TClient client(Server.Port());
  client.Send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
  auto pending = TakeParked(0);
  ASSERT_TRUE(pending);
  pending->Send("data: 1\n\n");
  const std::string head = client.ReadUntil("data: 1\n\n");
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
  // Without a length the client knows the end of the stream only by the closing of the connection,
  // which is checked after End.
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  pending->Send("data: 2\n\n");
  pending->End();
  EXPECT_NE(client.ReadAll().find("data: 2\n\n"), std::string::npos);
  EXPECT_TRUE(client.ClosedByServer());
  // An ordinary End must not run the cancel callback.
  EXPECT_EQ(Cancelled, 0);
}

TEST_F(ParkedAnswer, AClientThatGoesAwayCancelsIt) {
  {
    TClient client(Server.Port());
    client.Send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
    // Waits for parking before the client is destroyed at the end of this block, so the disconnect
    // meets a request that is already parked.
    ASSERT_TRUE(TakeParked(0));
  }
  // Allows up to two seconds (400 times 5 ms) for the server to notice the closed connection.
  for (int i = 0; i < 400 && Cancelled == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(Cancelled, 1);
  // Pieces after the cancel go nowhere.
  Parked[0]->Send("late");
  EXPECT_EQ(Server.Bridge().OpenConnectionCount(), 0u);
}

TEST(ParkedAnswerWithoutEngine, TheHandlerAnswersAsUsual) {
  TWebRequestHandler handler;
  handler.SetWebModuleClass(WebModuleClassOf<TParkingModule>());
  TMemoryConnection connection("GET /park HTTP/1.1\r\nHost: h\r\n\r\n");
  ServeConnection(connection, {}, handler);
  EXPECT_NE(connection.Output().find("not parked"), std::string::npos);
}

} // namespace
