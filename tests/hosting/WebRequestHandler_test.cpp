/*
 * Drives TWebRequestHandler with requests built from text and checks the bytes that reach a
 * recording sink, along with the handler's counts of active and idle module instances. Serve takes
 * a request through the handler and returns its verdict and output; an exception the handler lets
 * out goes on to the test. One module acts by request path, the other blocks on a latch so that a
 * test can hold many requests in dispatch at once. Both number their instances through static
 * counters, which outlive a single test, so creation is checked against a value read beforehand.
 */
#include "hosting/WebRequestHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

#include "support/WebTesting.h"

using namespace hosting;
using webtesting::MakeRequest;
using webtesting::TRecordingSink;

namespace {

// What the test modules do, chosen by the request path.
class TScriptedModule : public TAbstractWebModule {
public:
  static inline std::atomic<int> Created{0};
  // The number goes into the response body, so equal bodies from two requests show that the same
  // instance answered both.
  const int Id = ++Created;

  bool DispatchRequest(TWebRequest& request, TWebResponse& response) override {
    const std::string& path = request.PathInfo();
    if (path == "/throw")
      throw EWebError("bad <thing> & \"quote\" 100%");
    if (path == "/gone")
      throw ESocketClosed("reset");
    // The response is already out when the exception comes, so it can no longer be replaced by an
    // error page.
    if (path == "/sent-then-throw") {
      response.SetContent("partial");
      response.SendResponse();
      throw EWebError("late");
    }
    // Content is set before returning false to show that the handler does not send it.
    if (path == "/unhandled") {
      response.SetContent("left behind");
      return false;
    }
    response.SetContent("module " + std::to_string(Id));
    return true;
  }
};

struct TRun {
  bool Handled = false;
  std::string Bytes; // what the handler wrote
};

TRun Serve(TWebRequestHandler& handler, const std::string& path) {
  // The sink is declared before the response that points to it and so outlives it. If
  // HandleRequest throws, the recorded bytes are lost with this frame.
  TRecordingSink sink;
  TWebRequest request = MakeRequest("GET " + path + " HTTP/1.0\r\n\r\n");
  TWebResponse response(request, &sink);
  bool handled = handler.HandleRequest(request, response);
  return {handled, sink.Bytes()};
}

} // namespace

TEST(WebRequestHandler, ReusesOneInstanceForRequestsInTurn) {
  TWebRequestHandler handler;
  handler.SetWebModuleClass(WebModuleClassOf<TScriptedModule>());
  int before = TScriptedModule::Created;
  std::string first = webtesting::ParseReply(Serve(handler, "/a").Bytes).Body;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(first, webtesting::ParseReply(Serve(handler, "/a").Bytes).Body);
  EXPECT_EQ(before + 1, TScriptedModule::Created);
  EXPECT_EQ(0u, handler.ActiveCount());
  EXPECT_EQ(1u, handler.CachedCount());
}

TEST(WebRequestHandler, HandledResponsesAreSentAndUnhandledLeftToTheServer) {
  TWebRequestHandler handler;
  handler.SetWebModuleClass(WebModuleClassOf<TScriptedModule>());
  TRun handled = Serve(handler, "/a");
  EXPECT_TRUE(handled.Handled);
  EXPECT_EQ(200, webtesting::ParseReply(handled.Bytes).StatusCode);
  TRun unhandled = Serve(handler, "/unhandled");
  EXPECT_FALSE(unhandled.Handled);
  EXPECT_EQ("", unhandled.Bytes);
}

TEST(WebRequestHandler, ErrorBecomesTheEscapedErrorPage) {
  TWebRequestHandler handler;
  handler.SetWebModuleClass(WebModuleClassOf<TScriptedModule>());
  // The escapes in the path decode to /a<b>&"c", which the page must escape again for HTML; the
  // query <x> does not appear in it. Content-Length counts the escaped text: 49 + 51 + 70 = 170
  // bytes for the page's three lines.
  TRecordingSink sink;
  // The path is what the page shows; give it characters that need escaping.
  TWebRequest request = MakeRequest("GET /a%3Cb%3E&%22c%22?<x> HTTP/1.0\r\n\r\n");
  TWebResponse response(request, &sink);
  ShowErrorPage(EWebError("bad <thing> & \"quote\" 100%"), request, response);
  EXPECT_TRUE(response.Sent());
  EXPECT_EQ("HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n"
            "Content-Type: text/html; charset=ISO-8859-1\r\nContent-Length: 170\r\n\r\n"
            "<html><body><h1>Internal Application Error</h1>\r\n"
            "<p>bad &lt;thing&gt; &amp; &quot;quote&quot; 100%\r\n"
            "<p><hr width=\"100%\"><i>/a&lt;b&gt;&amp;&quot;c&quot;</i></body></html>",
            sink.Bytes());

  // This time the exception comes from a module, so the handler itself has to turn it into the
  // page.
  TRun run = Serve(handler, "/throw");
  webtesting::TReply reply = webtesting::ParseReply(run.Bytes);
  EXPECT_EQ(500, reply.StatusCode);
  EXPECT_NE(std::string::npos, reply.Body.find("<i>/throw</i>"));
  EXPECT_EQ(1u, handler.CachedCount()) << "the instance goes back after an error";
}

TEST(WebRequestHandler, NothingMoreAfterAResponseWasSent) {
  TWebRequestHandler handler;
  handler.SetWebModuleClass(WebModuleClassOf<TScriptedModule>());
  TRun run = Serve(handler, "/sent-then-throw");
  webtesting::TReply reply = webtesting::ParseReply(run.Bytes);
  EXPECT_EQ(200, reply.StatusCode);
  EXPECT_EQ("partial", reply.Body);
}

TEST(WebRequestHandler, ClientGoneEndsQuietlyAndKeepsTheInstance) {
  TWebRequestHandler handler;
  handler.SetWebModuleClass(WebModuleClassOf<TScriptedModule>());
  // A closed socket is passed on to the caller instead of becoming an error page, as there is no
  // one left to read it. The instance must still return to the idle ones.
  EXPECT_THROW(Serve(handler, "/gone"), ESocketClosed);
  EXPECT_EQ(0u, handler.ActiveCount());
  EXPECT_EQ(1u, handler.CachedCount());
}

namespace {

// Blocks in dispatch until the test opens the latch.
class TLatchedModule : public TAbstractWebModule {
public:
  // Lock guards Waiting and Released. Changed serves both directions, modules reporting their
  // arrival and the test letting them go, hence notify_all everywhere.
  static inline std::mutex Lock;
  static inline std::condition_variable Changed;
  static inline int Waiting = 0;
  static inline int Released = 0; // how many waiters may leave
  static inline std::atomic<int> Created{0};
  const int Id = ++Created;

  bool DispatchRequest(TWebRequest&, TWebResponse& response) override {
    std::unique_lock lock(Lock);
    ++Waiting;
    Changed.notify_all();
    // Waiting gives up the lock, so further requests can enter. All waiters wake on a notice, but
    // each one leaving takes one from Released, so a value of 1 lets exactly one go.
    Changed.wait(lock, [] { return Released > 0; });
    --Released;
    --Waiting;
    response.SetContent(std::to_string(Id));
    return true;
  }
};

} // namespace

TEST(WebRequestHandler, RefusesBeyondMaxConnectionsAndReusesTheOldestIdle) {
  TLatchedModule::Waiting = TLatchedModule::Released = 0;
  TWebRequestHandler handler;
  handler.SetWebModuleClass(WebModuleClassOf<TLatchedModule>());
  std::vector<std::thread> threads;
  // Sized before the threads start: each writes only its own element, and the vector never
  // reallocates under them.
  std::vector<std::string> bodies(32);
  for (int i = 0; i < 32; ++i)
    threads.emplace_back(
        [&, i] { bodies[i] = webtesting::ParseReply(Serve(handler, "/").Bytes).Body; });
  {
    // All 32 must be inside dispatch before the next request is tried, or it could still find a
    // free place.
    std::unique_lock lock(TLatchedModule::Lock);
    ASSERT_TRUE(TLatchedModule::Changed.wait_for(lock, std::chrono::seconds(30),
                                                 [] { return TLatchedModule::Waiting == 32; }));
  }
  try {
    Serve(handler, "/");
    ADD_FAILURE() << "a 33rd request was dispatched";
  } catch (const EWebError& error) {
    EXPECT_STREQ("Maximum number of concurrent connections exceeded.  Please try again later",
                 error.what());
  }
  {
    std::lock_guard lock(TLatchedModule::Lock);
    TLatchedModule::Released = 1;
    TLatchedModule::Changed.notify_all();
  }
  // Wait for the one released request to finish, then the next takes its instance.
  for (int i = 0; i < 3000 && handler.CachedCount() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The instance becomes idle only after dispatch has returned, so the latch cannot announce it
  // and the count is polled, for about 30 seconds at most.
  ASSERT_EQ(1u, handler.CachedCount());
  int created = TLatchedModule::Created;
  std::thread next([&] {
    std::string body = webtesting::ParseReply(Serve(handler, "/").Bytes).Body;
    EXPECT_EQ(created, TLatchedModule::Created) << "no new instance: " << body;
  });
  {
    std::lock_guard lock(TLatchedModule::Lock);
    // 31 of the first requests remain and one more is on its way, so 33 leaves one to spare. The
    // count persists, so a request arriving after the notice passes as well.
    TLatchedModule::Released = 33;
    TLatchedModule::Changed.notify_all();
  }
  next.join();
  for (auto& thread : threads)
    thread.join();
  // 33 requests were served, yet 32 instances are idle: the late one took over an existing
  // instance.
  EXPECT_EQ(32u, handler.CachedCount());
  EXPECT_EQ(0u, handler.ActiveCount());
}
