// Faults around a running server: a template that disappears, a client that
// resets mid-answer, a server method that throws, and a stop while every module
// instance is busy.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "ReliabilityTesting.h"
#include "server/DBValue.h"
#include "server/DSHTTPWebDispatcher.h"
#include "server/DSServer.h"
#include "server/ServerClass.h"
#include "server/SessionManager.h"
#include "server/UnicodeText.h"
#include "support/BridgeTesting.h"
#include "support/WebTesting.h"
#include "web/Unit2.h"
#include "web/WebModule.h"

namespace reliability {
namespace {

using webtesting::ParseReply;
using webtesting::TClient;
using webtesting::TReply;

// Holds calls inside a server method until opened.
class TGate {
public:
  void Pass() {
    std::unique_lock lock(FLock);
    ++FWaiting;
    FChanged.notify_all();
    FChanged.wait(lock, [this] { return FOpen; });
    --FWaiting;
  }
  void Open() {
    std::lock_guard lock(FLock);
    FOpen = true;
    FChanged.notify_all();
  }
  void Close() {
    std::lock_guard lock(FLock);
    FOpen = false;
  }
  bool AwaitWaiting(int count) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, std::chrono::seconds(60), [&] { return FWaiting >= count; });
  }

private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FOpen = true;
  int FWaiting = 0;
};

TGate Gate;

class TFaulty : public hosting::TComponent {
public:
  std::u16string Fail(std::u16string Value) {
    const std::string text = server::Utf16ToUtf8(Value);
    if (text == "runtime")
      throw std::runtime_error("runtime failure");
    if (text == "memory")
      throw std::bad_alloc();
    if (text == "number")
      throw 42;
    throw server::EDSServerError("failed: " + text);
  }
  std::u16string Wait(std::u16string Value) {
    Gate.Pass();
    return Value;
  }
  static const server::TServerClass& ServerClass() {
    static const server::TServerClass Class = server::DeclareServerClass<TFaulty>("TFaulty", "Test")
                                                  .Method<&TFaulty::Fail>("Fail", "Value")
                                                  .Method<&TFaulty::Wait>("Wait", "Value");
    return Class;
  }
};

// A web module whose only server class misbehaves on request.
class TFaultModule : public web::TWebModule {
public:
  TFaultModule() {
    auto& host =
        CreateComponent<server::TDSServer>(server::TDSServer::TSettings{.Name = "FaultServer"});
    server::TDSHTTPWebDispatcher::TSettings rest;
    rest.Server = &host;
    CreateComponent<server::TDSHTTPWebDispatcher>(rest);
    CreateComponent<server::TDSServerClass>(server::TDSServerClass::TSettings{
        .Name = "FaultClass",
        .Server = &host,
        .OnGetClass = [](server::TDSServerClass&, const server::TServerClass*& persistentClass) {
          persistentClass = &TFaulty::ServerClass();
        }});
    DoCreate();
  }
};

std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

TEST(Faults, MethodThatThrowsGivesTheErrorEnvelopeAndTheServerGoesOn) {
  webtesting::TTestServer server(hosting::WebModuleClassOf<TFaultModule>());
  struct Row {
    const char* argument;
    std::string body;
  } rows[] = {
      {"x", R"({"error":"failed: x"})"},
      {"runtime", R"({"error":"runtime failure"})"},
      {"memory", ""},
      {"number", ""},
  };
  for (const Row& row : rows) {
    const TReply reply =
        ParseReply(server.Exchange(Get(std::string("/ds/rest/TFaulty/Fail/") + row.argument)));
    EXPECT_EQ(reply.StatusCode, 500) << row.argument;
    if (!row.body.empty()) {
      EXPECT_EQ(reply.Body, row.body) << row.argument;
    }
  }
  const TReply after = ParseReply(server.Exchange(Get("/ds/rest/TFaulty/Wait/fine")));
  EXPECT_EQ(after.StatusCode, 200);
  EXPECT_EQ(after.Body, R"({"result":["fine"]})");
  server::TDSSessionManager::Instance().TerminateAllSessions();
}

TEST(Faults, StopWhileEveryInstanceIsInAHandlerWaitsForThemAndEndsEveryThread) {
  constexpr int Busy = 32;
  webtesting::TTestServer server(hosting::WebModuleClassOf<TFaultModule>());
  Gate.Close();
  std::vector<std::unique_ptr<TClient>> clients;
  for (int i = 0; i < Busy; ++i) {
    clients.push_back(std::make_unique<TClient>(server.Port()));
    clients.back()->Send(Get("/ds/rest/TFaulty/Wait/" + std::to_string(i)));
    ASSERT_TRUE(Gate.AwaitWaiting(i + 1)) << "request " << i;
  }
  EXPECT_EQ(server.Handler().ActiveCount(), static_cast<size_t>(Busy));

  auto stopped = std::async(std::launch::async, [&] { server.Bridge().SetActive(false); });
  for (auto& client : clients)
    EXPECT_TRUE(client->ClosedByServer()) << "stop closes the waiting connections";
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "stop waits while handlers run";
  Gate.Open();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(server.Bridge().ConnectionThreadCount(), 0u);
  EXPECT_EQ(server.Handler().ActiveCount(), 0u);
  EXPECT_EQ(server.Handler().CachedCount(), static_cast<size_t>(Busy));
  server::TDSSessionManager::Instance().TerminateAllSessions();
}

class RunningServerFaults : public ::testing::Test {
protected:
  RunningServerFaults() {
    FTemplate = FDir.Write("app/templates/ReverseString.html", "home <#host>");
    FDir.Write("app/templates/ServerFunctionInvoker.html", "test page");
    FDir.Write("app/css/big.css", std::string(16 << 20, 'x'));
  }

  TReply Ask(const std::string& target) const { return ParseReply(FServer.Exchange(Get(target))); }

  TProgramDirectory FDir;
  std::string FTemplate;
  webtesting::TTestServer FServer{hosting::WebModuleClassOf<web::TWebModule2>()};
};

TEST_F(RunningServerFaults, TemplateThatDisappearsGivesTheErrorPageUntilItIsBack) {
  EXPECT_EQ(Ask("/").Body, "home localhost");

  std::filesystem::remove(FTemplate);
  const TReply missing = Ask("/");
  EXPECT_EQ(missing.StatusCode, 500);
  EXPECT_NE(missing.Body.find("Cannot open file &quot;" + FTemplate + "&quot;."), std::string::npos)
      << missing.Body;

  FDir.Write("app/templates/ReverseString.html", std::string(5000, 'y'));
  const TReply tooLong = Ask("/ReverseString");
  EXPECT_EQ(tooLong.StatusCode, 500);
  EXPECT_NE(tooLong.Body.find("Line too long on line 1"), std::string::npos) << tooLong.Body;

  FDir.Write("app/templates/ReverseString.html", "home again <#host>");
  const TReply back = Ask("/");
  EXPECT_EQ(back.StatusCode, 200);
  EXPECT_EQ(back.Body, "home again localhost");
}

TEST_F(RunningServerFaults, ClientThatResetsMidAnswerEndsOnlyItsOwnConnection) {
  for (int round = 0; round < 5; ++round) {
    const int fd = ConnectFrom("127.0.0.1", FServer.Port());
    ASSERT_GE(fd, 0);
    const std::string request = Get("/css/big.css");
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    char buffer[4096];
    ASSERT_GT(::recv(fd, buffer, sizeof buffer, 0), 0) << "the answer has begun";
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  // And one that resets before its request is complete.
  const int fd = ConnectFrom("127.0.0.1", FServer.Port());
  ASSERT_GE(fd, 0);
  ::send(fd, "GET /css/big.css HTTP/1.1\r\nHo", 29, MSG_NOSIGNAL);
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);

  EXPECT_TRUE(WaitFor([&] { return FServer.Bridge().ConnectionThreadCount() == 0; }))
      << FServer.Bridge().ConnectionThreadCount() << " connection threads left";
  const TReply whole = Ask("/css/big.css");
  EXPECT_EQ(whole.StatusCode, 200);
  EXPECT_EQ(whole.Body.size(), static_cast<size_t>(16 << 20));
  EXPECT_EQ(FServer.Handler().ActiveCount(), 0u);
}

} // namespace
} // namespace reliability
