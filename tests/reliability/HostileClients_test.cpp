// Clients that misbehave on purpose, against the real server and web module:
// idle crowds, stalled bodies, oversized lines, injected line breaks, path
// tricks and guessed session identifiers.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ReliabilityTesting.h"
#include "app/Unit2.h"
#include "server/Session.h"
#include "server/SessionManager.h"
#include "support/BridgeTesting.h"
#include "support/WebTesting.h"

namespace reliability {
namespace {

using webtesting::ParseReply;
using webtesting::TClient;
using webtesting::TReply;

// Path of a REST call that returns its argument; the tests append a slash and the value.
const std::string Echo = "/ds/rest/TServerMethods1/EchoString";

class HostileClients : public ::testing::Test {
protected:
  // Each planted file that must stay private contains the word SECRET, so a single search finds a
  // leak from any of them. Two of them lie beside the app directory, for paths that climb out of
  // it. Sessions are ended first because the manager is shared by the process and one test counts
  // them exactly.
  HostileClients() {
    FDir.Write("app/templates/ReverseString.html", "home <#host>");
    FDir.Write("app/templates/ServerFunctionInvoker.html", "test page");
    FDir.Write("app/templates/secret.css", "TEMPLATE-SECRET");
    FDir.Write("app/css/site.css", "body{}");
    FDir.Write("app/restdesk", "EXECUTABLE-SECRET");
    FDir.Write("outside.css", "OUTSIDE-SECRET");
    FDir.Write("etc/passwd", "PASSWD-SECRET");
    server::TDSSessionManager::Instance().TerminateAllSessions();
  }
  ~HostileClients() override { server::TDSSessionManager::Instance().TerminateAllSessions(); }

  // Extra headers must be whole lines, each with its own CR LF; the last CR LF added here is the
  // blank line that ends the head.
  static std::string Get(const std::string& target, const std::string& headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n";
  }
  TReply Ask(const std::string& request) const { return ParseReply(FServer.Exchange(request)); }

  // Sends the bytes and reports whether the server closed without a byte of answer.
  bool ClosedWithoutAnswer(const std::string& request) const {
    TClient client(FServer.Port());
    client.Send(request);
    // Both parts are needed: an answer followed by a close, and silence on an open connection,
    // each count as failure.
    return client.ClosedByServer() && client.ReadAll(0).empty();
  }

  static std::string SessionOf(const TReply& reply) {
    static const std::regex form(R"(dssession=(\d+\.\d+\.\d+),dssessionexpires=\d+)");
    std::smatch match;
    const std::string pragma = reply.Header("Pragma");
    return std::regex_match(pragma, match, form) ? match[1].str() : std::string();
  }

  TProgramDirectory FDir;
  // Silent connections are taken at once, as they are after the system's deferral.
  static hosting::THTTPWebBridge::TSettings Settings() {
    hosting::THTTPWebBridge::TSettings settings = webtesting::TTestServer::DefaultSettings();
    settings.DeferAccept = std::chrono::seconds(0);
    return settings;
  }
  webtesting::TTestServer FServer{hosting::WebModuleClassOf<web::TWebModule2>(), Settings()};
};

TEST_F(HostileClients, IdleCrowdNeitherStarvesACallNorHoldsUpTheStop) {
  constexpr size_t Idle = 2000;
  hosting::RaiseOpenFilesLimit();
  if (OpenFilesLimit() < 2 * Idle + 200)
    GTEST_SKIP() << "open-files limit " << OpenFilesLimit() << " is too low";

  // The first call starts what lives on (the session checks' worker).
  ASSERT_EQ(Ask(Get(Echo + "/warm")).StatusCode, 200);
  // Every thread of the server goes with the stop: its I/O and its worker threads.
  const size_t threadsBeforeCrowd = ThreadsInProcess();
  const size_t threadsLeftAfterStop =
      threadsBeforeCrowd - FServer.Bridge().IOThreadCount() - FServer.Bridge().WorkerThreadCount();

  std::vector<std::unique_ptr<TClient>> idle;
  for (size_t i = 0; i < Idle; ++i) {
    idle.push_back(std::make_unique<TClient>(FServer.Port()));
    ASSERT_TRUE(idle.back()->Connected()) << "connection " << i;
    // Never more than a few waiting to be accepted: a full listen queue of 15 drops
    // connections, which then wait a second for their retry.
    ASSERT_TRUE(WaitFor([&] { return FServer.Bridge().OpenConnectionCount() + 8 > i; }))
        << "connection " << i << ", " << FServer.Bridge().OpenConnectionCount() << " open";
  }
  ASSERT_TRUE(WaitFor([&] { return FServer.Bridge().OpenConnectionCount() >= Idle; }));
  EXPECT_EQ(ThreadsInProcess(), threadsBeforeCrowd) << "an idle connection costs no thread";

  const auto started = std::chrono::steady_clock::now();
  const TReply reply = Ask(Get(Echo + "/still%20here"));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  EXPECT_EQ(reply.StatusCode, 200);
  EXPECT_EQ(reply.Body, R"({"result":["still here"]})");
  std::printf("call answered in %lld ms beside %zu idle connections\n",
              static_cast<long long>(took.count()), Idle);

  auto stopped = std::async(std::launch::async, [&] { FServer.Bridge().SetActive(false); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(FServer.Bridge().OpenConnectionCount(), 0u);
  EXPECT_TRUE(
      WaitFor([&] { return ThreadsInProcess() <= threadsLeftAfterStop; }, std::chrono::seconds(10)))
      << ThreadsInProcess() << " threads, expected " << threadsLeftAfterStop;
  for (size_t i = 0; i < Idle; i += 97)
    EXPECT_TRUE(idle[i]->ClosedByServer(1000)) << "connection " << i;
}

TEST_F(HostileClients, StalledBodiesDoNotHoldUpOthersOrTheStop) {
  const std::string stalled[] = {
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999999999999\r\n\r\nabc",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFF\r\nab",
      "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 99999999999\r\n\r\n",
      "GET /ds/rest/TServerMethods1/EchoString/x HTTP/1.1\r\nHost: x\r\n",
  };
  std::vector<std::unique_ptr<TClient>> clients;
  for (const std::string& request : stalled) {
    clients.push_back(std::make_unique<TClient>(FServer.Port()));
    clients.back()->Send(request);
  }
  ASSERT_TRUE(WaitFor([&] { return FServer.Bridge().OpenConnectionCount() >= 4; }));
  EXPECT_EQ(clients[2]->ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(Ask(Get(Echo + "/x")).StatusCode, 200);

  auto stopped = std::async(std::launch::async, [&] { FServer.Bridge().SetActive(false); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(FServer.Bridge().OpenConnectionCount(), 0u);
  for (auto& client : clients)
    EXPECT_TRUE(client->ClosedByServer(1000));
}

TEST_F(HostileClients, ChunkedUploadWaitingForContinueGetsItOnce) {
  TClient client(FServer.Port());
  // Only the head goes out; the client holds the body back until the interim answer arrives, as
  // Expect asks.
  client.Send("POST " + Echo +
              "/x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
              "Transfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(client.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  // A chunk of size zero ends the body at once, so the upload is complete and empty.
  client.Send("0\r\n\r\n");
  const std::string answer = client.ReadAll();
  // In a status line the text "100 Continue" begins at index 9, after "HTTP/1.1 ". Searching from
  // 10 passes over one at the very start and finds a repeat further on.
  EXPECT_EQ(answer.find("100 Continue", 10), std::string::npos) << answer.substr(0, 200);
  EXPECT_EQ(ParseReply(answer).StatusCode, 500) << "POST asks for updateEchoString";
}

TEST_F(HostileClients, MalformedChunkSizesCloseWithoutAnswer) {
  // The first two are too large for 64 bits. The others are forms that a lenient number parser
  // might accept or read as zero: signs, a 0x prefix, nothing, a blank, and digits with a space
  // between them.
  for (const char* size : {"1FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "-1", "0x10",
                           "", " ", "+5", "1 2"}) {
    // A closing zero chunk follows, so a server that misread the size as a small number or zero
    // could reach an end and answer, which the check would catch.
    const std::string request = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                std::string(size) + "\r\nabc\r\n0\r\n\r\n";
    EXPECT_TRUE(ClosedWithoutAnswer(request)) << "chunk size '" << size << "'";
  }
  EXPECT_EQ(Ask(Get("/css/site.css")).StatusCode, 200) << "the server goes on";
}

TEST_F(HostileClients, LinesAtTheLimitsAreServedAndPastThemClosed) {
  constexpr size_t Limit = 16384;
  // The length counts the line without its CR LF. For 16384, 5 characters of head and 9 of tail
  // leave 16370 letters. A length below 14 would wrap around, as the sizes are unsigned.
  const auto requestLine = [](size_t length) {
    const std::string head = "GET /", tail = " HTTP/1.1";
    return head + std::string(length - head.size() - tail.size(), 'a') + tail + "\r\n" +
           "Host: x\r\n\r\n";
  };
  // Same count for a header line: the name with its colon and space takes 7 bytes, so 16384 leaves
  // 16377 for the value.
  const auto headerLine = [](size_t length) {
    const std::string name = "X-Pad: ";
    return "GET / HTTP/1.1\r\nHost: x\r\n" + name + std::string(length - name.size(), 'b') +
           "\r\n\r\n";
  };
  // The Host line is the first of the count, so the loop starts at 1 and adds count - 1 lines:
  // 1025 means Host and 1024 others.
  const auto headerLines = [](size_t count) {
    std::string request = "GET / HTTP/1.1\r\nHost: x\r\n";
    for (size_t i = 1; i < count; ++i)
      request += "X-Line-" + std::to_string(i) + ": v\r\n";
    return request + "\r\n";
  };
  // Each limit is tried at its last accepted value and one past it, then far beyond, where the
  // server must give up early as well.
  struct Row {
    const char* name;
    std::string request;
    bool answered;
  } rows[] = {
      {"request line of 16384 bytes", requestLine(Limit), true},
      {"request line of 16385 bytes", requestLine(Limit + 1), false},
      {"request line of 1 MB", requestLine(1 << 20), false},
      {"header line of 16384 bytes", headerLine(Limit), true},
      {"header line of 16385 bytes", headerLine(Limit + 1), false},
      {"1025 header lines", headerLines(1025), true},
      {"1026 header lines", headerLines(1026), false},
      {"100000 header lines", headerLines(100000), false},
  };
  for (const Row& row : rows) {
    // Requests for "/" get the home page with 200. The long path of letters names nothing, so it
    // is redirected with 302, which still proves that its line was accepted.
    if (row.answered)
      EXPECT_EQ(Ask(row.request).StatusCode, row.request.starts_with("GET / ") ? 200 : 302)
          << row.name;
    else
      EXPECT_TRUE(ClosedWithoutAnswer(row.request)) << row.name;
  }
}

// Every place where request text reaches the status line or a header.
TEST_F(HostileClients, NoLineBreakOfTheClientReachesTheHead) {
  // The expected status shows that a request reached the place its name describes; without it, a
  // row refused earlier would pass without testing anything.
  struct Row {
    const char* name;
    std::string request;
    int status;
  } rows[] = {
      {"converter name in the 409 reason", Get(Echo + "/x?a%0D%0AInjected:%20y=1"), 409},
      {"converter value in the 409 reason", Get(Echo + "/x?ss.x=%0D%0AInjected:%20y"), 409},
      {"bare CR in the 404 reason", Get("/dsx\rInjected: y"), 404},
      {"encoded CR LF in the 404 reason", Get("/dsx%0D%0AInjected:%20y"), 404},
      {"bare CR in the cache address of the 400 reason", Get("/ds/cache/x\rInjected: y"), 400},
      {"method override", Get("/ds/json", "X-HTTP-Method-Override: GET\rInjected: y\r\n"), 501},
      {"method override in a REST call",
       Get(Echo + "/x", "X-HTTP-Method-Override: HEAD\rInjected: y\r\n"), 501},
      {"bare CR in the session header", Get(Echo + "/x", "Pragma: dssession=1.2\r3\r\n"), 403},
      {"bare CR in a redirected path", Get("/x\rInjected: y"), 302},
  };
  // The header names the server may send in these answers. "Injected" is not among them, so a
  // client's line that became a header of its own is caught by name.
  const std::string allowed[] = {"Connection", "Content-Type", "Content-Length",
                                 "Pragma",     "Location",     "Last-Modified"};
  for (const Row& row : rows) {
    const std::string raw = FServer.Exchange(row.request);
    const size_t headEnd = raw.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << row.name;
    EXPECT_EQ(ParseReply(raw).StatusCode, row.status) << row.name;
    // The two extra bytes keep the CR LF of the last header, so every line in the loop has an end
    // to find.
    const std::string head = raw.substr(0, headEnd + 2);
    // Starts behind the status line, which is checked separately after the loop.
    for (size_t start = head.find("\r\n") + 2; start < head.size();) {
      const size_t end = head.find("\r\n", start);
      const std::string line = head.substr(start, end - start);
      // The head is split at CR LF pairs, so what this can still find is a lone CR or LF inside a
      // line, which some clients also take as a line end.
      EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << row.name;
      const std::string name = line.substr(0, line.find(':'));
      EXPECT_NE(std::find(std::begin(allowed), std::end(allowed), name), std::end(allowed))
          << row.name << ": header line '" << line << "'";
      start = end + 2;
    }
    EXPECT_EQ(head.substr(0, head.find("\r\n")).find_first_of("\r\n"), std::string::npos);
  }
}

TEST_F(HostileClients, StaticFilesNeverComeFromOutsideOrFromTemplates) {
  // Shows first that an allowed file is served; otherwise a server that refused everything would
  // pass.
  ASSERT_EQ(Ask(Get("/css/site.css")).Body, "body{}");
  // The paths climb out of the directory or reach the templates by plain dots, percent and %u
  // codes, double encoding, backslashes, repeated slashes and absolute addresses. Others put a
  // NUL, # or ? before an allowed extension. The two strings with a raw NUL give their length, 14
  // and 22, because a plain literal would be cut at the NUL.
  const std::string targets[] = {
      "/../outside.css",
      "/%2e%2e/outside.css",
      "/%2E%2E%2Foutside.css",
      "/..%2foutside.css",
      "/.%2e/outside.css",
      "/css/../../outside.css",
      "/css/%2e%2e/%2e%2e/outside.css",
      "/..\\outside.css",
      "/%5c..%5coutside.css",
      "/css\\..\\..\\outside.css",
      "/%u002e%u002e/outside.css",
      "/%U002E%U002E%u002Foutside.css",
      "/css/..%252f..%252foutside.css",
      "http://x/../../outside.css",
      "http://x/../../etc/passwd",
      "http://x/..%2f..%2fetc/passwd",
      "//templates/secret.css",
      "///templates/secret.css",
      "/templates/secret.css",
      "/TEMPLATES/secret.css",
      "/./templates/secret.css",
      "/templates/./secret.css",
      "/css/../templates/secret.css",
      "/css/%2e%2e/templates/secret.css",
      "/%74emplates/secret.css",
      "/templates%2fsecret.css",
      "/templates%5csecret.css",
      "\\templates\\secret.css",
      "http://x//templates/secret.css",
      "/templates/secret.css%00",
      "/templates/secret.css%00.png",
      "/restdesk%00.css",
      "/restdesk%u0000.css",
      "/restdesk#.css",
      "/restdesk?.css",
      std::string("/restdesk\0.css", 14),
      std::string("/templates\0/secret.css", 22),
      "/css/site.css/../../../outside.css",
  };
  for (const std::string& target : targets) {
    const TReply reply = Ask(Get(target));
    // Either a redirect or a 404 counts as a refusal.
    EXPECT_TRUE(reply.StatusCode == 302 || reply.StatusCode == 404)
        << target << " answered " << reply.StatusCode;
    EXPECT_EQ(reply.Body.find("SECRET"), std::string::npos) << target << ": " << reply.Body;
  }
}

TEST_F(HostileClients, GuessedOrAlteredSessionIdentifiersAreRefused) {
  const std::string id = SessionOf(Ask(Get(Echo + "/x")));
  ASSERT_FALSE(id.empty());
  const auto with = [&](const std::string& sessionId) {
    return Ask(Get(Echo + "/y", "Pragma: dssession=" + sessionId + "\r\n"));
  };

  std::vector<std::string> altered;
  // Each digit is changed, dropped and preceded by another one. From 12.3.4 the first position
  // gives 22.3.4, 2.3.4 and 112.3.4; a 9 turns into 0 so that the result stays a digit.
  for (size_t i = 0; i < id.size(); ++i) {
    if (id[i] == '.')
      continue;
    std::string changed = id;
    changed[i] = changed[i] == '9' ? '0' : static_cast<char>(changed[i] + 1);
    altered.push_back(changed);
    altered.push_back(id.substr(0, i) + id.substr(i + 1));   // a digit missing
    altered.push_back(id.substr(0, i) + "1" + id.substr(i)); // a digit more
  }
  // Has the same numeric value as the real identifier, so it is refused only if identifiers are
  // compared as text.
  altered.push_back("0" + id);
  altered.push_back(id + ".1");
  altered.push_back("1.2.3");
  altered.push_back("999999.999999.999999");
  for (const std::string& guess : altered) {
    // Asks the manager just before the request, so a guess that happens to name a live session is
    // passed over instead of reported as a failure.
    if (guess == id || server::TDSSessionManager::Instance().GetSession(guess))
      continue; // by chance another live session
    const TReply reply = with(guess);
    EXPECT_EQ(reply.StatusCode, 403) << guess;
    EXPECT_EQ(reply.Reason, "Session has expired") << guess;
  }
  // The real identifier comes last: the refused guesses must not have ended its session, and the
  // answer must name the same one.
  const TReply genuine = with(id);
  EXPECT_EQ(genuine.StatusCode, 200);
  EXPECT_EQ(SessionOf(genuine), id);
}

TEST_F(HostileClients, SessionsOfClientsWithoutIdentifierAreFreedWhenAllEnd) {
  constexpr int Requests = 10000, Threads = 4;
  auto& manager = server::TDSSessionManager::Instance();
  // Weak pointers watch the sessions without keeping them alive. The outer vector has its full
  // size before the threads start and each thread fills only its own entry, so no lock is needed.
  std::vector<std::vector<std::weak_ptr<server::TDSSession>>> samples(Threads);
  std::vector<std::thread> senders;
  std::atomic<int> answered{0};
  // Each thread sends 2500 requests. The thread number is captured by value, because the loop goes
  // on changing t while the threads run.
  for (int t = 0; t < Threads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < Requests / Threads; ++i) {
        const TReply reply = Ask(Get(Echo + "/n"));
        if (reply.StatusCode != 200) {
          // Records the failure and goes on, so the other requests are still sent and the totals
          // below show how many were lost.
          ADD_FAILURE() << reply.StatusLine << "\n" << reply.Body;
          continue;
        }
        ++answered;
        // Every 100th session is sampled: 25 per thread, 100 in all.
        if (i % 100 == 0)
          samples[t].push_back(manager.GetSession(SessionOf(reply)));
      }
    });
  // The samples and the session count are read only after all senders have finished.
  for (auto& sender : senders)
    sender.join();
  EXPECT_EQ(answered, Requests);
  EXPECT_EQ(manager.SessionCount(), static_cast<size_t>(Requests))
      << "one live session per client that named none";

  // Ending the sessions must drop the last owner of each; a pointer still held elsewhere would
  // keep its sample from expiring.
  manager.TerminateAllSessions();
  EXPECT_EQ(manager.SessionCount(), 0u);
  for (const auto& perThread : samples)
    for (const auto& sample : perThread)
      EXPECT_TRUE(sample.expired()) << "an ended session is freed, not kept by its check";
}

} // namespace
} // namespace reliability
