#include "hosting/HTTPWebBridge.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "hosting/Connection.h"
#include "hosting/Platform.h"
#include "hosting/ServerLog.h"
#include "support/BridgeTesting.h"
#include "support/WebTesting.h"

using namespace hosting;
using webtesting::TClient;
using webtesting::TTestServer;

namespace {

// Holds requests inside the handler until opened.
class TLatch {
public:
  // Call this only when no thread is inside Wait. A waiter that has not yet seen the open latch
  // would go back to sleep, and one that leaves later would take the zeroed count to -1, so
  // AwaitWaiting would come up one short.
  void Reset() {
    std::lock_guard lock(FLock);
    FOpen = false;
    FWaiting = 0;
  }
  // The count goes up before the sleep and under the lock, so AwaitWaiting cannot miss an arrival.
  // If the latch is already open the predicate holds at once and the caller passes straight
  // through.
  void Wait() {
    std::unique_lock lock(FLock);
    ++FWaiting;
    FChanged.notify_all();
    FChanged.wait(lock, [this] { return FOpen; });
    --FWaiting;
  }
  // The latch stays open until Reset, so requests that arrive later are not held either. Handlers
  // and AwaitWaiting share one condition variable, which is why every notification goes to all of
  // them.
  void Open() {
    std::lock_guard lock(FLock);
    FOpen = true;
    FChanged.notify_all();
  }
  // Counts the threads inside Wait at this moment, not all that ever came. Answers false after 20
  // seconds, so a request that never reaches its handler fails the test instead of hanging it.
  bool AwaitWaiting(int count) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, std::chrono::seconds(20), [&] { return FWaiting >= count; });
  }

private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FOpen = false;
  int FWaiting = 0;
};

TLatch Latch;
std::atomic<int> Dispatched{0};
// Not reset between tests, so only the difference between two readings means anything.
std::atomic<int> ModulesCreated{0};

// Echoes what the server made of the request, so a test can check parsing, method, addresses and
// port from the reply alone. Some paths answer in their own way and return early; "/block", "/png"
// and "/utf8" do their part and then go on to the common echo at the end.
class TProbeModule : public TAbstractWebModule {
public:
  // The initializer runs once for each instance, and this is where ModulesCreated is counted.
  const int Id = ++ModulesCreated;

  bool DispatchRequest(TWebRequest& request, TWebResponse& response) override {
    ++Dispatched;
    const std::string& path = request.PathInfo();
    // The message holds markup characters and quotes so that the error page shows whether it
    // escapes them.
    if (path == "/throw")
      throw EWebError("boom <b> & \"q\"");
    if (path == "/redirect") {
      response.SendRedirect(request.InternalScriptName() + "/");
      return true;
    }
    if (path == "/block")
      Latch.Wait();
    if (path == "/png")
      response.SetContentType("image/x-png");
    if (path == "/utf8")
      response.SetContentType("text/plain; charset=utf-8");
    if (path == "/thread") {
      std::ostringstream id;
      id << std::this_thread::get_id();
      response.SetContent(id.str());
      return true;
    }
    if (path == "/fixed") {
      response.SetContent("same for every method");
      return true;
    }
    // 32 << 20 is 33554432 bytes, meant to be more than the socket buffers take, so that sending
    // it has to wait for the client to read.
    if (path == "/large") {
      response.SetContent(std::string(32 << 20, 'x'));
      return true;
    }
    // For a GET without a body the content is the query text: "/a%20b?x=1" comes back as "GET /a b
    // q=x=1 c=x=1". With a body the content is the body, as in "q=a=1 c=xy" for a POST. Without a
    // Host header the host is empty and the port is the listening one.
    response.SetContent(request.Method() + " " + path + " q=" + request.Query() +
                        " c=" + request.Content() + " from " + request.RemoteAddr() + " host " +
                        request.Host() + ":" + std::to_string(request.ServerPort()));
    return true;
  }
};

// Connects fd to the server on the IPv4 loopback; 0 or -1, as connect.
int ConnectedSocket(int fd, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

// Builds the exact bytes of a reply, so the order of the header lines is part of what the tests
// check. Content-Length is the byte count of the body, which gives 0 for the bare error answers.
std::string Answer(int code, std::string_view reason, std::string_view body,
                   std::string_view type = "text/html; charset=ISO-8859-1") {
  return "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) +
         "\r\nConnection: close\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

class HTTPWebBridgeTest : public ::testing::Test {
protected:
  // The server already exists here, since members are built before SetUp runs. The latch must be
  // closed before the test sends its first "/block".
  void SetUp() override {
    Latch.Reset();
    Dispatched = 0;
  }
  // Runs before the Server member is destroyed. A test that gave up early may have left handlers
  // in the latch, and the server could not stop while they wait.
  void TearDown() override { Latch.Open(); }
  TTestServer Server{WebModuleClassOf<TProbeModule>()};
};

} // namespace

TEST_F(HTTPWebBridgeTest, AnswersMalformedRequestsItself) {
  // The lines run from X-0 to X-1025. Each is short, so it is their number that goes over the
  // limit and not the length of a line.
  std::string manyHeaders;
  for (int i = 0; i < 1026; ++i)
    manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
  // There are two kinds of refusal: the first five requests get the connection closed with no
  // bytes sent, the others get a status line with an empty body.
  struct {
    const char* Name;
    std::string Request;
    std::string Expected; // empty: closed without an answer
  } cases[] = {
      {"NoBlank", "GARBAGE\r\n\r\n", ""},
      {"LineTooLong", "GET /" + std::string(20000, 'a') + " HTTP/1.0\r\n\r\n", ""},
      {"TooManyHeaders", "GET / HTTP/1.0\r\n" + manyHeaders + "\r\n", ""},
      {"NotBasicAuthorization", "GET / HTTP/1.0\r\nAuthorization: Negotiate abc\r\n\r\n", ""},
      {"BadChunkSize",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n\r\n", ""},
      {"NoHost", "GET / HTTP/1.1\r\n\r\n", Answer(400, "Bad Request", "")},
      {"UnknownCoding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
       Answer(400, "Bad Request", "")},
      {"BodyWithoutLength", "POST / HTTP/1.1\r\nHost: h\r\n\r\nname=value",
       Answer(411, "Length Required", "")},
      {"UnknownExpectation", "POST / HTTP/1.1\r\nHost: h\r\nExpect: 200-ok\r\n\r\n",
       Answer(417, "Expectation Failed", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Expected, Server.Exchange(c.Request));
  }
  EXPECT_EQ(0, Dispatched) << "none of them reaches a handler";
}

TEST_F(HTTPWebBridgeTest, ServesRequestsEndToEnd) {
  std::string port = std::to_string(Server.Port());
  // The port is known only at run time, so the expected texts are built from it; "Host: h:81"
  // shows that a port in the header wins over it. In the chunked case the chunks of 3 and 4 bytes
  // join to "abcdefg" and the extension "x=y" is dropped. The overriding method is sent as
  // "delete" and arrives in upper case.
  struct {
    const char* Name;
    std::string Request;
    std::string Expected;
  } cases[] = {
      {"Http10WithoutHost", "GET /a%20b?x=1 HTTP/1.0\r\n\r\n",
       Answer(200, "OK", "GET /a b q=x=1 c=x=1 from 127.0.0.1 host :" + port)},
      {"KeepAliveAskedButClosed", "GET / HTTP/1.1\r\nHost: h:81\r\nConnection: keep-alive\r\n\r\n",
       Answer(200, "OK", "GET / q= c= from 127.0.0.1 host h:81")},
      {"ChunkedBodyJoined",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n4;x=y\r\ndefg\r\n0\r\n\r\n",
       Answer(200, "OK", "POST /c q= c=abcdefg from 127.0.0.1 host h:" + port)},
      {"MethodOverride",
       "POST /m HTTP/1.1\r\nHost: h\r\nX-HTTP-Method-Override: delete\r\nContent-Length: "
       "2\r\n\r\nhi",
       Answer(200, "OK", "DELETE /m q= c=hi from 127.0.0.1 host h:" + port)},
      {"ContentTypeKeepsCharset", "GET /png HTTP/1.0\r\n\r\n",
       Answer(200, "OK", "GET /png q= c= from 127.0.0.1 host :" + port,
              "image/x-png; charset=ISO-8859-1")},
      {"Utf8Body", "GET /utf8?%C3%A9 HTTP/1.0\r\n\r\n",
       Answer(200, "OK", "GET /utf8 q=%C3%A9 c=%C3%A9 from 127.0.0.1 host :" + port,
              "text/plain; charset=utf-8")},
      {"Redirect", "GET /redirect HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\n"
       "Content-Type: text/html; charset=ISO-8859-1\r\nContent-Length: 0\r\nLocation: /\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Expected, Server.Exchange(c.Request));
  }
}

// A program may end right after its server stops, while something else still holds the
// log: the lines of the last requests are in the file by then.
TEST(HTTPWebBridgeAccessLog, LinesAreWrittenOutWhenTheServerStops) {
  const std::string path = ::testing::TempDir() + "restdesk-stop-access.log";
  std::filesystem::remove(path);
  THTTPWebBridge::TSettings settings = TTestServer::DefaultSettings();
  settings.AccessLog = TLogFile::Open(path);
  TTestServer server(WebModuleClassOf<TProbeModule>(), settings);
  server.Exchange("GET /fixed HTTP/1.0\r\n\r\n");
  server.Bridge().SetActive(false);
  std::ifstream file(path);
  const std::string lines((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(lines.find("\"GET /fixed HTTP/1.0\" 200 21 "), std::string::npos) << lines;
  std::filesystem::remove(path);
}

// The line is written once the answer has gone out: a client that resets the connection
// during a download is logged with the part it got, not the whole.
TEST(HTTPWebBridgeAccessLog, ADownloadCutShortIsLoggedWithWhatWentOut) {
  const std::string path = ::testing::TempDir() + "restdesk-cut-access.log";
  std::filesystem::remove(path);
  THTTPWebBridge::TSettings settings = TTestServer::DefaultSettings();
  settings.AccessLog = TLogFile::Open(path);
  TTestServer server(WebModuleClassOf<TProbeModule>(), settings);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(0, ConnectedSocket(fd, server.Port()));
  const std::string request = "GET /large HTTP/1.0\r\n\r\n";
  ASSERT_EQ(static_cast<ssize_t>(request.size()), ::send(fd, request.data(), request.size(), 0));
  char head[4096];
  ASSERT_GT(::recv(fd, head, sizeof head, 0), 0);
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  EXPECT_EQ(Answer(200, "OK", "same for every method"),
            server.Exchange("GET /fixed HTTP/1.0\r\n\r\n"));
  server.Bridge().SetActive(false);
  std::ifstream file(path);
  const std::string lines((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::string logged = "\"GET /large HTTP/1.0\" 200 ";
  const size_t at = lines.find(logged);
  ASSERT_NE(std::string::npos, at) << lines;
  const std::string count =
      lines.substr(at + logged.size(), lines.find(' ', at + logged.size()) - at - logged.size());
  EXPECT_LT(count == "-" ? 0 : std::stoull(count), uint64_t(32) << 20) << lines;
  EXPECT_NE(std::string::npos, lines.find("\"GET /fixed HTTP/1.0\" 200 21 ")) << lines;
  std::filesystem::remove(path);
}

// The whole replies are compared, so the answer to HEAD is expected to carry the body as well as
// the headers.
TEST_F(HTTPWebBridgeTest, HeadGetsTheSameAnswerAsGet) {
  std::string get = Server.Exchange("GET /fixed HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(Answer(200, "OK", "same for every method"), get);
  EXPECT_EQ(get, Server.Exchange("HEAD /fixed HTTP/1.1\r\nHost: h\r\n\r\n"));
}

TEST_F(HTTPWebBridgeTest, ContinueComesBeforeTheBody) {
  TClient client(Server.Port());
  // Only the header goes out. The body is held back until the interim answer has arrived, which
  // shows that the server does not wait for the body first.
  client.Send("POST /e HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\n", client.ReadUntil("\r\n\r\n"));
  client.Send("body");
  // ReadAll returns everything received on the connection, including what ReadUntil has already
  // handed out, so the interim answer stands in the expected text again.
  std::string all = client.ReadAll();
  EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\n" +
                Answer(200, "OK",
                       "POST /e q= c=body from 127.0.0.1 host h:" + std::to_string(Server.Port())),
            all);
}

TEST_F(HTTPWebBridgeTest, ErrorInTheModuleGivesTheErrorPage) {
  EXPECT_EQ(Answer(500, "Internal Server Error",
                   "<html><body><h1>Internal Application Error</h1>\r\n"
                   "<p>boom &lt;b&gt; &amp; &quot;q&quot;\r\n"
                   "<p><hr width=\"100%\"><i>/throw</i></body></html>"),
            Server.Exchange("GET /throw HTTP/1.0\r\n\r\n"));
}

TEST_F(HTTPWebBridgeTest, BothIPVersionsAnswerOnOnePort) {
  if (!webtesting::SystemHasIPv6Loopback())
    GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_TRUE(Server.Bridge().IsListening(TIPVersion::IPv4));
  ASSERT_TRUE(Server.Bridge().IsListening(TIPVersion::IPv6));
  std::vector<uint16_t> ports = Server.Bridge().ListeningPorts();
  // Each IP version has its own listening socket, hence two entries that must carry the same
  // number.
  ASSERT_EQ(2u, ports.size());
  EXPECT_EQ(ports[0], ports[1]);
  std::string v4 = webtesting::ParseReply(Server.Exchange("GET / HTTP/1.0\r\n\r\n")).Body;
  std::string v6 = webtesting::ParseReply(Server.Exchange("GET / HTTP/1.0\r\n\r\n", true)).Body;
  EXPECT_NE(std::string::npos, v4.find("from 127.0.0.1 ")) << v4;
  // An IPv6 peer address is written with all eight groups and not shortened to "::1".
  EXPECT_NE(std::string::npos, v6.find("from 0:0:0:0:0:0:0:1 ")) << v6;
}

// This limit counts requests being handled and answers 500 with a text. The limit on open
// connections, tested in ConnectionsBeyondTheLimitGet503, answers 503 with an empty body.
TEST_F(HTTPWebBridgeTest, RefusesThe33rdConcurrentRequest) {
  std::vector<std::unique_ptr<TClient>> clients;
  for (int i = 0; i < 32; ++i) {
    clients.push_back(std::make_unique<TClient>(Server.Port()));
    clients.back()->Send("GET /block HTTP/1.0\r\n\r\n");
    // One at a time: a burst would overflow the listen queue of 15 and wait for SYN retries.
    ASSERT_TRUE(Latch.AwaitWaiting(i + 1));
  }
  std::string refusal =
      "Maximum number of concurrent connections exceeded.  Please try again later";
  EXPECT_EQ(Answer(500, "Internal Server Error", refusal),
            Server.Exchange("GET /x HTTP/1.0\r\n\r\n"));
  // Read while 32 instances are in use. The request after the release must find one of those free
  // again, so the count may not move.
  int created = ModulesCreated;
  Latch.Open();
  for (auto& client : clients)
    EXPECT_EQ(200, webtesting::ParseReply(client->ReadAll()).StatusCode);
  EXPECT_EQ(200, webtesting::ParseReply(Server.Exchange("GET /x HTTP/1.0\r\n\r\n")).StatusCode);
  EXPECT_EQ(created, ModulesCreated) << "a cached instance served the next request";
  EXPECT_EQ(32u, Server.Handler().CachedCount());
}

TEST_F(HTTPWebBridgeTest, StopClosesConnectionsAndWaitsForHandlers) {
  TClient busy(Server.Port());
  busy.Send("GET /block HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(Latch.AwaitWaiting(1));
  TClient idle(Server.Port());
  idle.Send("GET /partial-request");
  for (int i = 0; i < 500 && Server.Bridge().OpenConnectionCount() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(2u, Server.Bridge().OpenConnectionCount());

  auto stopped = std::async(std::launch::async, [&] { Server.Bridge().SetActive(false); });
  EXPECT_TRUE(busy.ClosedByServer()) << "the waiting browser's connection is closed";
  EXPECT_TRUE(idle.ClosedByServer());
  EXPECT_EQ(std::future_status::timeout, stopped.wait_for(std::chrono::milliseconds(200)))
      << "stop waits while a handler runs";
  Latch.Open();
  ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(20)));
  EXPECT_FALSE(Server.Bridge().Active());
  EXPECT_EQ(0u, Server.Bridge().OpenConnectionCount());
  EXPECT_EQ(0u, Server.Bridge().WorkerThreadCount());
  EXPECT_FALSE(TClient(Server.Port()).Connected()) << "nothing listens after the stop";

  Server.Bridge().ClearBindings();
  Server.Bridge().SetDefaultPort(Server.Port());
  // Tests running beside this one may hold the freed port for a moment, as the local
  // port of a connection of theirs.
  for (int attempt = 0;; ++attempt) {
    try {
      Server.Bridge().SetActive(true);
      break;
    } catch (const EWebError&) {
      if (attempt == 50)
        throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_EQ(200, webtesting::ParseReply(Server.Exchange("GET / HTTP/1.0\r\n\r\n")).StatusCode)
      << "it starts again on the same port";
}

TEST_F(HTTPWebBridgeTest, StopAcceptingLetsTheRequestsInFlightFinish) {
  TClient busy(Server.Port());
  busy.Send("GET /block HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(Latch.AwaitWaiting(1));

  Server.Bridge().StopAccepting();
  EXPECT_FALSE(TClient(Server.Port()).Connected()) << "no new connection once stopping";
  EXPECT_EQ(1u, Server.Bridge().OpenConnectionCount()) << "the busy one goes on";
  Latch.Open();
  const webtesting::TReply reply = webtesting::ParseReply(busy.ReadAll());
  EXPECT_EQ(200, reply.StatusCode) << "answered in full";
  EXPECT_EQ(0u, reply.Body.find("GET /block"));
  for (int i = 0; i < 2000 && Server.Bridge().OpenConnectionCount() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(0u, Server.Bridge().OpenConnectionCount()) << "it closes after its answer";

  Server.Bridge().SetActive(false);
  EXPECT_FALSE(Server.Bridge().Active());
  Server.Bridge().ClearBindings();
  Server.Bridge().SetDefaultPort(Server.Port());
  Server.Bridge().SetActive(true);
  EXPECT_EQ(200, webtesting::ParseReply(Server.Exchange("GET / HTTP/1.0\r\n\r\n")).StatusCode)
      << "it starts again after a graceful stop";
}

// Connections are held by the I/O threads; handlers run on worker threads, which a
// connection holds only while its request is in a handler.
class HTTPWebBridgeEngine : public ::testing::Test {
protected:
  static std::string ThreadOf(const TTestServer& server) {
    return webtesting::ParseReply(server.Exchange("GET /thread HTTP/1.0\r\n\r\n")).Body;
  }
  static bool AwaitOpen(THTTPWebBridge& bridge, size_t count) {
    for (int i = 0; i < 2000 && bridge.OpenConnectionCount() != count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return bridge.OpenConnectionCount() == count;
  }
  void SetUp() override { Latch.Reset(); }
  void TearDown() override { Latch.Open(); }
};

// Requests one after the other start no thread per request: on the I/O threads they
// run where they were read; on workers, the few started are used again.
TEST_F(HTTPWebBridgeEngine, RequestsInTurnReuseTheirThreads) {
  for (bool onIOThreads : {true, false}) {
    SCOPED_TRACE(onIOThreads ? "handlers on I/O threads" : "handlers on workers");
    THTTPWebBridge::TSettings settings = TTestServer::DefaultSettings();
    settings.HandlersOnIOThreads = onIOThreads;
    if (onIOThreads)
      settings.IOThreads = 1; // else any of them could take the next connection
    TTestServer server(WebModuleClassOf<TProbeModule>(), settings);
    std::set<std::string> threads;
    for (int i = 0; i < 20; ++i)
      threads.insert(ThreadOf(server));
    // A worker may be a moment late back from the answer it just handed over; a slow
    // machine may hand the I/O thread's connections over now and then.
    EXPECT_LE(threads.size(), onIOThreads ? 4u : 3u);
    EXPECT_LE(server.Bridge().WorkerThreadCount(), 3u);
  }
}

TEST_F(HTTPWebBridgeEngine, IdleConnectionsHoldNoThread) {
  THTTPWebBridge::TSettings settings = TTestServer::DefaultSettings();
  settings.DeferAccept = std::chrono::seconds(0); // taken at once, silent as they are
  TTestServer server(WebModuleClassOf<TProbeModule>(), settings);
  std::vector<std::unique_ptr<TClient>> idle;
  for (int i = 0; i < 50; ++i)
    idle.push_back(std::make_unique<TClient>(server.Port()));
  ASSERT_TRUE(AwaitOpen(server.Bridge(), 50));
  EXPECT_EQ(0u, server.Bridge().WorkerThreadCount()) << "no request, no worker";
  EXPECT_EQ(server.Bridge().IOThreadCount(), THTTPWebBridge::ProcessorCount());
  EXPECT_EQ(200, webtesting::ParseReply(server.Exchange("GET / HTTP/1.0\r\n\r\n")).StatusCode);
  idle.front()->Send("GET /fixed HTTP/1.0\r\n\r\n");
  EXPECT_EQ(Answer(200, "OK", "same for every method"), idle.front()->ReadAll());
}

// Handlers that block hold a thread each, wherever they run; the server goes on serving
// beside them.
TEST_F(HTTPWebBridgeEngine, EveryRunningHandlerHasItsOwnThread) {
  for (bool onIOThreads : {true, false}) {
    SCOPED_TRACE(onIOThreads ? "handlers on I/O threads" : "handlers on workers");
    THTTPWebBridge::TSettings settings = TTestServer::DefaultSettings();
    settings.HandlersOnIOThreads = onIOThreads;
    // One I/O thread: on it, each blocked handler after the first holds a worker that
    // took the thread's connections over, and another worker answers the seventh.
    settings.IOThreads = 1;
    TTestServer server(WebModuleClassOf<TProbeModule>(), settings);
    std::vector<std::unique_ptr<TClient>> clients;
    for (int i = 0; i < 6; ++i) {
      clients.push_back(std::make_unique<TClient>(server.Port()));
      clients.back()->Send("GET /block HTTP/1.0\r\n\r\n");
    }
    EXPECT_TRUE(Latch.AwaitWaiting(6)) << "six requests inside handlers at once";
    EXPECT_EQ(6u, server.Bridge().RequestsInFlight());
    EXPECT_EQ(Answer(200, "OK", "same for every method"),
              server.Exchange("GET /fixed HTTP/1.0\r\n\r\n"));
    EXPECT_GE(server.Bridge().WorkerThreadCount(), 6u);
    Latch.Open();
    for (auto& client : clients)
      EXPECT_EQ(200, webtesting::ParseReply(client->ReadAll()).StatusCode);
    Latch.Reset();
  }
}

// A handler that takes long on an I/O thread hands that thread's other connections to a
// worker: they are served meanwhile, and answers on one connection keep their order.
TEST_F(HTTPWebBridgeEngine, ASlowHandlerHandsItsIOThreadsConnectionsOver) {
  THTTPWebBridge::TSettings settings = TTestServer::DefaultSettings();
  settings.IOThreads = 1;
  settings.KeepAlive = true;
  // [hand-over]
  settings.HandOverAfter = std::chrono::milliseconds(2); // then a worker takes the others
  settings.HandlersOnIOThreads = true;                   // false: every handler on a worker thread
  // [/hand-over]
  TTestServer server(WebModuleClassOf<TProbeModule>(), settings);
  const std::string before = ThreadOf(server);
  TClient blocked(server.Port());
  blocked.Send("GET /block HTTP/1.1\r\nHost: h\r\n\r\nGET /fixed HTTP/1.1\r\nHost: h\r\n"
               "Connection: close\r\n\r\n");
  ASSERT_TRUE(Latch.AwaitWaiting(1));
  EXPECT_EQ(Answer(200, "OK", "same for every method"),
            server.Exchange("GET /fixed HTTP/1.0\r\n\r\n"));
  EXPECT_NE(before, ThreadOf(server)) << "another thread has the connections now";
  Latch.Open();
  const std::string both = blocked.ReadAll();
  const size_t second = both.find("HTTP/1.1 200 OK", 1);
  ASSERT_NE(std::string::npos, second) << both;
  EXPECT_NE(std::string::npos, both.substr(0, second).find("GET /block")) << "in order";
  EXPECT_NE(std::string::npos, both.find("same for every method", second));
}

// A kept connection's idle time counts from its last answer: one that keeps sending
// outlives the time-out many times over, and goes once it has been idle that long.
TEST_F(HTTPWebBridgeEngine, AKeptConnectionClosesOnlyAfterItsIdleTime) {
  using namespace std::chrono;
  THTTPWebBridge::TSettings settings = TTestServer::DefaultSettings();
  settings.IOThreads = 1;
  settings.KeepAlive = true;
  settings.KeepAliveTimeout = milliseconds(300);
  TTestServer server(WebModuleClassOf<TProbeModule>(), settings);
  TClient client(server.Port());
  for (int i = 0; i < 8; ++i) {
    const std::string query = "n=" + std::to_string(i);
    client.Send("GET /echo?" + query + " HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string answers = client.ReadUntil("q=" + query + " ");
    ASSERT_NE(std::string::npos, answers.find("q=" + query + " ")) << "request " << i;
    std::this_thread::sleep_for(milliseconds(150));
  }
  const auto idleFrom = steady_clock::now();
  EXPECT_TRUE(client.ClosedByServer(5000));
  const auto idle = steady_clock::now() - idleFrom;
  EXPECT_GE(idle, milliseconds(100)) << "150 ms of the 300 had passed";
  EXPECT_LT(idle, milliseconds(3000));
}

// A client that goes on sending past its connection's last request while it reads the
// answers slowly: what it sends is read away, however much, while answers are still on
// their way to it, so that the close resets nothing and every answer arrives.
TEST_F(HTTPWebBridgeEngine, BytesPastTheLastRequestDoNotResetTheAnswersOnTheirWay) {
  THTTPWebBridge::TSettings settings = TTestServer::DefaultSettings();
  settings.IOThreads = 1;
  settings.KeepAlive = true;
  settings.MaxKeepAliveRequests = 200;
  TTestServer server(WebModuleClassOf<TProbeModule>(), settings);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int window = 4096; // the answers wait in the server's socket
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  ASSERT_EQ(0, ConnectedSocket(fd, server.Port()));
  const std::string request = "GET /fixed HTTP/1.1\r\nHost: h\r\n\r\n";
  std::string bytes;
  while (bytes.size() < (3u << 19)) // past the 1 MiB a closing connection reads away
    bytes += request;
  std::thread sender([&] {
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        return;
      sent += static_cast<size_t>(n);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string answers;
  char buffer[65536];
  ssize_t n = 0;
  pollfd readable{fd, POLLIN, 0};
  while (::poll(&readable, 1, 10000) > 0 && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
    answers.append(buffer, static_cast<size_t>(n));
  const int readError = n < 0 ? errno : 0;
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  EXPECT_EQ(0, n) << "the server closes without a reset: " << std::strerror(readError);
  size_t count = 0;
  for (size_t at = answers.find("HTTP/1.1 200 OK"); at != std::string::npos;
       at = answers.find("HTTP/1.1 200 OK", at + 1))
    ++count;
  EXPECT_EQ(200u, count);
}

// Answers made on an I/O thread are written together after the handlers of their round;
// one made before a handler that blocks still reaches its client while that one waits.
TEST_F(HTTPWebBridgeEngine, AnAnswerMadeBeforeABlockedHandlerIsNotHeldByIt) {
  THTTPWebBridge::TSettings settings = TTestServer::DefaultSettings();
  settings.IOThreads = 1;
  settings.KeepAlive = true;
  settings.HandOverAfter = std::chrono::milliseconds(2);
  TTestServer server(WebModuleClassOf<TProbeModule>(), settings);
  TClient fast(server.Port());
  TClient slow(server.Port());
  for (TClient* client : {&fast, &slow}) {
    client->Send("GET /echo?first HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_NE(std::string::npos, client->ReadUntil("q=first ").find("q=first "));
  }
  // Both idle and kept: sent back to back, the two requests are mostly read in one round.
  fast.Send("GET /echo?second HTTP/1.1\r\nHost: h\r\n\r\n");
  slow.Send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(Latch.AwaitWaiting(1));
  EXPECT_NE(std::string::npos, fast.ReadUntil("q=second ", 5000).find("q=second "));
  Latch.Open();
  EXPECT_NE(std::string::npos, slow.ReadUntil("GET /block").find("GET /block"));
}

TEST_F(HTTPWebBridgeEngine, ClientsThatSendOrReadSlowlyDoNotHoldUpOthers) {
  THTTPWebBridge::TSettings settings = TTestServer::DefaultSettings();
  // One thread of each kind, so that any wait on a client would hold up everything else.
  // [engine-threads]
  settings.IOThreads = 1;        // threads holding the connections; 0: one per processor
  settings.MaxWorkerThreads = 1; // worker threads at most; slow handlers wait for one
  // [/engine-threads]
  TTestServer server(WebModuleClassOf<TProbeModule>(), settings);
  std::vector<std::unique_ptr<TClient>> silent;
  for (int i = 0; i < 4; ++i)
    silent.push_back(std::make_unique<TClient>(server.Port()));
  TClient partial(server.Port());
  partial.Send("GET /fixed HTTP/1.0\r\nHost: x\r\n");
  TClient postWithoutBody(server.Port());
  postWithoutBody.Send("POST /fixed HTTP/1.0\r\nContent-Length: 10\r\n\r\n12");
  // Its answer fills every buffer between the server and a client that never reads.
  TClient notReading(server.Port());
  notReading.Send("GET /large HTTP/1.0\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const webtesting::TReply reply =
      webtesting::ParseReply(server.Exchange("GET /fixed HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(200, reply.StatusCode);
  EXPECT_EQ("same for every method", reply.Body);
  partial.Send("\r\n");
  EXPECT_EQ(200, webtesting::ParseReply(partial.ReadAll()).StatusCode);
  postWithoutBody.Send("34567890");
  EXPECT_EQ(200, webtesting::ParseReply(postWithoutBody.ReadAll()).StatusCode);
  EXPECT_EQ(size_t{32 << 20}, webtesting::ParseReply(notReading.ReadAll(30000)).Body.size());
}

// Answers, closes and new connections come to one I/O thread in the same batch of
// events; a connection closed early in the batch must not be touched later in it.
TEST_F(HTTPWebBridgeEngine, ManyShortConnectionsAtOnceAreAllAnswered) {
  THTTPWebBridge::TSettings settings = TTestServer::DefaultSettings();
  settings.IOThreads = 1;
  TTestServer server(WebModuleClassOf<TProbeModule>(), settings);
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t)
    clients.emplace_back([&] {
      for (int i = 0; i < 100; ++i)
        answered +=
            webtesting::ParseReply(server.Exchange("GET /fixed HTTP/1.0\r\n\r\n")).StatusCode ==
            200;
    });
  for (auto& client : clients)
    client.join();
  EXPECT_EQ(800, answered.load());
}

TEST_F(HTTPWebBridgeEngine, StopEndsEveryThreadAndTheServerStartsAgain) {
  TTestServer server(WebModuleClassOf<TProbeModule>());
  TClient first(server.Port()), second(server.Port());
  first.Send("GET /block HTTP/1.0\r\n\r\n");
  second.Send("GET /block HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(Latch.AwaitWaiting(2));
  Latch.Open();
  for (TClient* client : {&first, &second})
    ASSERT_EQ(200, webtesting::ParseReply(client->ReadAll()).StatusCode);

  server.Bridge().SetActive(false);
  EXPECT_EQ(0u, server.Bridge().WorkerThreadCount());
  EXPECT_EQ(0u, server.Bridge().IOThreadCount());
  EXPECT_EQ(0u, server.Bridge().OpenConnectionCount());

  server.Bridge().ClearBindings();
  server.Bridge().SetDefaultPort(server.Port());
  server.Bridge().SetActive(true);
  EXPECT_EQ(200, webtesting::ParseReply(server.Exchange("GET / HTTP/1.0\r\n\r\n")).StatusCode)
      << "it serves again after a restart";
}

TEST_F(HTTPWebBridgeTest, ActivationOnAPortInUseFailsAndListensNowhere) {
  THTTPWebBridge second;
  // Adding 65536 leaves the low 16 bits as they were: 8080 would become 73616, which is 8080 again
  // when cut to 16 bits.
  second.SetDefaultPort(Server.Port() + 0x10000); // only the low 16 bits count
  EXPECT_EQ(Server.Port(), second.DefaultPort());
  try {
    second.SetActive(true);
    ADD_FAILURE() << "bound a port in use";
  } catch (const EWebError& error) {
    EXPECT_STREQ("Could not bind socket. Address and port are already in use.", error.what());
  }
  EXPECT_FALSE(second.Active());
  EXPECT_TRUE(second.ListeningPorts().empty());
  EXPECT_FALSE(second.Bindings().empty()) << "bindings stay until cleared";
  second.ClearBindings();
  EXPECT_EQ(200, webtesting::ParseReply(Server.Exchange("GET / HTTP/1.0\r\n\r\n")).StatusCode);
}

TEST(ServeConnection, RunsAWholeCycleWithoutSockets) {
  TWebRequestHandler handler;
  handler.SetWebModuleClass(WebModuleClassOf<TProbeModule>());
  // The peer address and the 81 come back in the reply, since the Host header names no port.
  TConnectionInfo info{"10.0.0.1", 5000, 81};
  TMemoryConnection connection("POST /p?a=1 HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
                               "Content-Length: 2\r\n\r\nxy");
  // The result tells whether the client may still have bytes to be read. Here the two body bytes
  // use up the input; below, "stray" is left over.
  EXPECT_FALSE(ServeConnection(connection, info, handler)) << "nothing more to read";
  webtesting::TReply reply = webtesting::ParseReply(connection.Output());
  EXPECT_EQ(200, reply.StatusCode);
  EXPECT_EQ(0u, reply.Body.find("POST /p q=a=1 c=xy from 10.0.0.1 host h:81"));

  // A GET without a length followed by more bytes counts as a body without a length, which is
  // refused with 411 before any handler runs.
  TMemoryConnection early("GET / HTTP/1.1\r\nHost: h\r\n\r\nstray");
  EXPECT_TRUE(ServeConnection(early, info, handler)) << "the stray bytes are still to read";
  EXPECT_EQ(Answer(411, "Length Required", ""), early.Output());
}

// Records how long the server would wait for body bytes of a request without a length.
class TProbeRecorder : public TMemoryConnection {
public:
  using TMemoryConnection::TMemoryConnection;
  // Notes the time-out and then lets the base class answer, so the recording does not change how
  // the request is served.
  bool WaitReadable(int timeoutMs) override {
    Waits.push_back(timeoutMs);
    return TMemoryConnection::WaitReadable(timeoutMs);
  }
  std::vector<int> Waits;
};

TEST(ServeConnection, WaitsForABodyWithoutLengthOnlyWhereTheMethodCarriesOne) {
  TWebRequestHandler handler;
  handler.SetWebModuleClass(WebModuleClassOf<TProbeModule>());
  // A wait of 0 only looks whether bytes are there, and 1 gives the client a millisecond to send
  // them. The method after the override decides, so a POST turned into GET gets 0. With a known
  // length, or a refused coding, there is no wait at all. In "xGET" the body takes one byte and
  // "GET" is left, hence the true.
  const struct {
    std::string Request;
    std::vector<int> Waits;
    bool ClientMayStillSend;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", {0}, false},
      {"HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", {0}, false},
      {"POST / HTTP/1.1\r\nHost: h\r\n\r\n", {1}, false},
      {"PUT / HTTP/1.1\r\nHost: h\r\n\r\n", {1}, false},
      {"DELETE / HTTP/1.1\r\nHost: h\r\n\r\n", {1}, false},
      {"POST / HTTP/1.1\r\nHost: h\r\nX-HTTP-Method-Override: GET\r\n\r\n", {0}, false},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx", {}, false},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nxGET", {}, true},
      {"GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", {}, true},
  };
  for (const auto& c : cases) {
    TProbeRecorder connection(c.Request);
    EXPECT_EQ(c.ClientMayStillSend, ServeConnection(connection, {}, handler)) << c.Request;
    EXPECT_EQ(c.Waits, connection.Waits) << c.Request;
  }
}

namespace {

// Whether the next bytes on fd are an answer with that status line.
bool AnswersWith(int fd, std::string_view statusLine) {
  // Waits up to 10 seconds and then reads once. The buffer is zeroed and one byte is held back, so
  // the text is always terminated; its 63 bytes are ample for the longest line asked for, which
  // has 34. A closed connection reads 0 bytes and gives false.
  pollfd entry{fd, POLLIN, 0};
  char reply[64] = {};
  if (::poll(&entry, 1, 10000) <= 0 || ::recv(fd, reply, sizeof reply - 1, 0) <= 0)
    return false;
  return std::string_view(reply).substr(0, statusLine.size()) == statusLine;
}

// Runs in a child process: takes every descriptor away from the server while
// connections arrive, then frees a few and expects the server to serve again.
[[noreturn]] void ServeAfterRunningOutOfDescriptors() {
  THTTPWebBridge::TSettings settings = TTestServer::DefaultSettings();
  settings.DeferAccept = std::chrono::seconds(0); // the silent clients below are taken at once
  TTestServer server(WebModuleClassOf<TProbeModule>(), settings);
  int clients[4];
  for (int& fd : clients)
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int lowestFree = ::open("/dev/null", O_RDONLY);
  ::close(lowestFree);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(lowestFree);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    std::_Exit(2);
  for (int fd : clients)
    if (ConnectedSocket(fd, server.Port()) != 0)
      std::_Exit(3);
  // None finds a descriptor: each is accepted on the reserve one and refused at once
  // instead of waiting in the queue.
  for (int fd : clients)
    if (!AnswersWith(fd, "HTTP/1.1 503 Service Unavailable\r\n"))
      std::_Exit(4);
  std::string_view request = "GET /fixed HTTP/1.0\r\n\r\n";
  for (int fd : clients)
    ::close(fd);
  const int next = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ConnectedSocket(next, server.Port()) != 0 ||
      ::send(next, request.data(), request.size(), MSG_NOSIGNAL) <= 0)
    std::_Exit(6);
  std::_Exit(AnswersWith(next, "HTTP/1.1 200 OK\r\n") ? 0 : 7);
}

} // namespace

// The undefined-behaviour checker needs a spare descriptor (a pipe) to check object
// types, and reports false errors in a process that has none.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_WITHOUT_SPARE_DESCRIPTORS() GTEST_SKIP() << "needs spare descriptors under sanitizers"
#else
// This is a macro and not a function because GTEST_SKIP returns from the function it stands in,
// which has to be the test itself.
#define SKIP_WITHOUT_SPARE_DESCRIPTORS()
#endif

TEST(HTTPWebBridgeLimits, ListenerGoesOnAfterRunningOutOfDescriptors) {
  SKIP_WITHOUT_SPARE_DESCRIPTORS();
  // In this style the child starts the test program afresh and runs only this test, instead of
  // going on from a fork of a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ServeAfterRunningOutOfDescriptors(), ::testing::ExitedWithCode(0), "");
}

TEST(HTTPWebBridgeLimits, OpenFilesLimitCanBeRaisedToTheHardLimit) {
  ASSERT_TRUE(RaiseOpenFilesLimit());
  rlimit limit{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &limit));
  EXPECT_EQ(limit.rlim_max, limit.rlim_cur);
}

namespace {

[[noreturn]] void ActivateWithoutDescriptors() {
  THTTPWebBridge bridge(TTestServer::DefaultSettings());
  // The bridge is built before the limit drops, so the first thing to fail is the socket made by
  // the activation.
  int lowestFree = ::open("/dev/null", O_RDONLY);
  ::close(lowestFree);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(lowestFree);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  try {
    bridge.SetActive(true);
  } catch (const EWebError& error) {
    // Exit code 0 needs both the inactive bridge and the exact text, where 24 is the system's
    // error number for too many open files. 1 means a different outcome, and 2 that activation did
    // not fail.
    std::_Exit(!bridge.Active() &&
                       std::string(error.what()) == "Socket Error # 24\nToo many open files"
                   ? 0
                   : 1);
  }
  std::_Exit(2);
}

} // namespace

TEST(HTTPWebBridgeLimits, SocketCreationFailureIsReportedWithItsCode) {
  SKIP_WITHOUT_SPARE_DESCRIPTORS();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ActivateWithoutDescriptors(), ::testing::ExitedWithCode(0), "");
}

namespace {

// Listing the directory takes a descriptor of its own, which is counted too. It is there in every
// call, so two counts can still be compared.
size_t OpenDescriptorCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

} // namespace

TEST(HTTPWebBridgeActivation, FailedBindingReleasesTheEarlierOnes) {
  THTTPWebBridge bridge(TTestServer::DefaultSettings());
  size_t before = OpenDescriptorCount();
  // The valid binding comes first so that a socket is already open when the second one fails. Port
  // 0 lets the system choose a free port.
  bridge.Bindings().push_back({TIPVersion::IPv4, "127.0.0.1", 0});
  bridge.Bindings().push_back({TIPVersion::IPv4, "not-an-address", 0});
  try {
    bridge.SetActive(true);
    ADD_FAILURE() << "bound an invalid address";
  } catch (const EWebError& error) {
    EXPECT_STREQ("Could not bind socket. Address and port are already in use.", error.what());
  }
  EXPECT_FALSE(bridge.Active());
  EXPECT_TRUE(bridge.ListeningPorts().empty());
  EXPECT_EQ(before, OpenDescriptorCount()) << "the first binding's socket is closed again";
}

namespace {

// Faults a test arms while its server runs.
std::atomic<int> ThreadStartFault{0}; // 0: none, 1: the start fails, 2: it runs out of memory
// Each accepted connection lowers this by one, also after it has reached 0, so a test sets it anew
// rather than adding to it.
std::atomic<int> ConnectionFaults{0}; // connections still to fail (out of memory)

// The hook reads the switches each time it is called, so a test can start a healthy server and arm
// a fault later. For a thread start, false means that the start fails, while the exception stands
// for running out of memory.
THTTPWebBridge::TSettings
Faulty(THTTPWebBridge::TSettings settings = TTestServer::DefaultSettings()) {
  settings.FaultForTesting = [](TFaultPoint point) {
    if (point == TFaultPoint::ThreadStart) {
      if (ThreadStartFault == 2)
        throw std::bad_alloc();
      return ThreadStartFault == 0;
    }
    // fetch_sub returns the value before the subtraction: starting from 3, the connections that
    // see 3, 2 and 1 fail and the one that sees 0 goes on. The point is tested first so that other
    // calls of the hook do not use up the count.
    if (point == TFaultPoint::ConnectionAccepted && ConnectionFaults.fetch_sub(1) > 0)
      throw std::bad_alloc();
    return true;
  };
  return settings;
}

} // namespace

class HTTPWebBridgeFaults : public ::testing::Test {
protected:
  void SetUp() override {
    Latch.Reset();
    Dispatched = 0;
    ThreadStartFault = 0;
    ConnectionFaults = 0;
  }
  void TearDown() override {
    Latch.Open();
    ThreadStartFault = 0;
    ConnectionFaults = 0;
  }
};

// A request that finds every worker busy and no thread to start gets 503; the busy
// ones go on, and the next request finds a worker again.
TEST_F(HTTPWebBridgeFaults, NoWorkerToStartGives503AndServingGoesOn) {
  const std::string unavailable = Answer(503, "Service Unavailable", "");
  THTTPWebBridge::TSettings settings = Faulty();
  settings.HandlersOnIOThreads = false;
  for (int fault : {1, 2}) {
    SCOPED_TRACE(fault == 1 ? "thread start fails" : "out of memory starting a thread");
    TTestServer server(WebModuleClassOf<TProbeModule>(), settings);
    TClient blocked(server.Port());
    blocked.Send("GET /block HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(Latch.AwaitWaiting(1));
    Dispatched = 0;
    ThreadStartFault = fault;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(unavailable, server.Exchange("GET /fixed HTTP/1.0\r\n\r\n"));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("503 Service Unavailable")) << log;
    EXPECT_NE(std::string::npos, log.find("no worker thread could start")) << log;
    EXPECT_EQ(0, Dispatched.exchange(0));

    ThreadStartFault = 0;
    EXPECT_EQ(Answer(200, "OK", "same for every method"),
              server.Exchange("GET /fixed HTTP/1.0\r\n\r\n"));
    Latch.Open();
    EXPECT_EQ(200, webtesting::ParseReply(blocked.ReadAll()).StatusCode);
    Latch.Reset();
  }
}

// With handlers on the I/O threads, a slow handler's I/O thread is handed over once a
// thread can be had: until then its connections wait, none is refused or lost.
TEST_F(HTTPWebBridgeFaults, NoThreadToHandOverToHoldsTheIOThreadUntilOneStarts) {
  THTTPWebBridge::TSettings settings = Faulty();
  settings.IOThreads = 1;
  for (int fault : {1, 2}) {
    SCOPED_TRACE(fault == 1 ? "thread start fails" : "out of memory starting a thread");
    TTestServer server(WebModuleClassOf<TProbeModule>(), settings);
    ThreadStartFault = fault;
    TClient blocked(server.Port());
    blocked.Send("GET /block HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(Latch.AwaitWaiting(1));
    TClient waiting(server.Port());
    waiting.Send("GET /fixed HTTP/1.0\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1, Dispatched.load()) << "the second request waits: no thread has the connections";
    ThreadStartFault = 0;
    EXPECT_EQ(Answer(200, "OK", "same for every method"), waiting.ReadAll());
    Latch.Open();
    EXPECT_EQ(200, webtesting::ParseReply(blocked.ReadAll()).StatusCode);
    Latch.Reset();
    Dispatched = 0;
  }
}

TEST_F(HTTPWebBridgeFaults, OutOfMemoryAroundAConnectionClosesOnlyThatOne) {
  TTestServer server(WebModuleClassOf<TProbeModule>(), Faulty());
  ConnectionFaults = 3;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ("", server.Exchange("GET /fixed HTTP/1.0\r\n\r\n")) << "closed without an answer";
  EXPECT_EQ(Answer(200, "OK", "same for every method"),
            server.Exchange("GET /fixed HTTP/1.0\r\n\r\n"));
  server.Bridge().SetActive(false);
  EXPECT_EQ(0u, server.Bridge().OpenConnectionCount());
}

TEST_F(HTTPWebBridgeFaults, FailedActivationLeavesNoDescriptorOpen) {
  // The hook holds a reference to this variable, so it is declared before the bridge and outlives
  // it.
  bool fail = true;
  THTTPWebBridge::TSettings settings = TTestServer::DefaultSettings();
  settings.FaultForTesting = [&fail](TFaultPoint point) {
    // The exception comes once a listening socket is open, so there is a descriptor to lose when
    // activation is abandoned.
    if (point == TFaultPoint::ListenerOpened && fail)
      throw std::bad_alloc();
    return true;
  };
  THTTPWebBridge bridge(settings, nullptr);
  const size_t before = OpenDescriptorCount();
  EXPECT_THROW(bridge.SetActive(true), std::bad_alloc);
  EXPECT_FALSE(bridge.Active());
  EXPECT_TRUE(bridge.ListeningPorts().empty());
  EXPECT_EQ(before, OpenDescriptorCount());
  // The same bridge is used again: a failed activation must leave it in a state from which it can
  // start.
  fail = false;
  bridge.SetActive(true);
  EXPECT_TRUE(bridge.Active());
}

TEST_F(HTTPWebBridgeFaults, ConnectionsBeyondTheLimitGet503) {
  THTTPWebBridge::TSettings settings = TTestServer::DefaultSettings();
  settings.MaxConnections = 2;
  std::string log;
  {
    TTestServer server(WebModuleClassOf<TProbeModule>(), settings);
    TClient first(server.Port()), second(server.Port());
    first.Send("GET /block HTTP/1.0\r\n\r\n");
    second.Send("GET /block HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(Latch.AwaitWaiting(2));
    ::testing::internal::CaptureStderr();
    // The first refusal is reported at once, the next ones of its second together.
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(Answer(503, "Service Unavailable", ""),
                server.Exchange("GET /fixed HTTP/1.0\r\n\r\n"));
    Latch.Open();
    for (TClient* client : {&first, &second})
      EXPECT_EQ(200, webtesting::ParseReply(client->ReadAll()).StatusCode);
    EXPECT_EQ(Answer(200, "OK", "same for every method"),
              server.Exchange("GET /fixed HTTP/1.0\r\n\r\n"));
  } // the stop reports what was kept back
  log = ::testing::internal::GetCapturedStderr();
  // Every refusal is counted in some line, however the three fell into seconds.
  const std::regex reported(
      R"(answered 503 Service Unavailable to (a new connection|(\d+) new connections): )"
      R"(the limit of 2 open connections is reached)");
  int count = 0;
  for (auto line = std::sregex_iterator(log.begin(), log.end(), reported);
       line != std::sregex_iterator(); ++line)
    count += (*line)[2].matched ? std::stoi((*line)[2]) : 1;
  EXPECT_EQ(3, count) << log;
  EXPECT_NE(std::string::npos, log.find("to a new connection: ")) << "the first one at once";
}

// A client that has connected and sent nothing yet (browsers open such connections ahead
// of need) holds no thread and no place among MaxConnections until its request comes.
TEST(HTTPWebBridgeDeferredAccept, SilentConnectionsHoldNoPlaceUntilTheySend) {
  struct TCase {
    std::chrono::seconds DeferAccept;
    int NextClientGets;
  };
  for (const TCase& c :
       {TCase{std::chrono::seconds(5), 200}, TCase{std::chrono::seconds(0), 503}}) {
    SCOPED_TRACE(c.DeferAccept.count());
    THTTPWebBridge::TSettings settings = TTestServer::DefaultSettings();
    settings.MaxConnections = 1;
    settings.DeferAccept = c.DeferAccept;
    TTestServer server(WebModuleClassOf<TProbeModule>(), settings);
    TClient silent(server.Port());
    if (c.DeferAccept.count() == 0) {
      // Taken at once: wait for the accept itself, which a loaded machine can delay.
      for (int i = 0; i < 500 && server.Bridge().OpenConnectionCount() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_EQ(1u, server.Bridge().OpenConnectionCount());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200)); // ample for an accept
      EXPECT_EQ(0u, server.Bridge().OpenConnectionCount());
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.NextClientGets,
              webtesting::ParseReply(server.Exchange("GET /fixed HTTP/1.0\r\n\r\n")).StatusCode);
    ::testing::internal::GetCapturedStderr();
    silent.Send("GET /fixed HTTP/1.0\r\n\r\n");
    EXPECT_EQ(Answer(200, "OK", "same for every method"), silent.ReadAll());
  }
}

// Held back, a client that never sends is still handed over in the end and meets the
// read time-out, as it would without the wait.
TEST(HTTPWebBridgeDeferredAccept, ASilentClientIsTakenAfterTheWaitAndTimedOut) {
  THTTPWebBridge::TSettings settings = TTestServer::DefaultSettings();
  ASSERT_EQ(std::chrono::seconds(1), settings.DeferAccept); // the default
  // Much shorter than the wait for the first bytes. A client accepted at once would be closed
  // after about 200 ms, so the full second checked at the end can only come from being held back.
  settings.ReadTimeout = std::chrono::milliseconds(200);
  // [defer-accept]
  settings.DeferAccept = std::chrono::seconds(1); // held until the client speaks; 0: not held
  // [/defer-accept]
  TTestServer server(WebModuleClassOf<TProbeModule>(), settings);
  // Taken before the client connects, so the measured time covers the whole wait.
  const auto start = std::chrono::steady_clock::now();
  TClient silent(server.Port());
  EXPECT_TRUE(silent.ClosedByServer(10000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}
