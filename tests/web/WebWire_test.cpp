// The web module behind the real server: requests and answers as bytes on a socket.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "WebTestSupport.h"
#include "app/Unit2.h"
#include "support/BridgeTesting.h"
#include "support/WebTesting.h"

namespace {

using webtesting::TReply;

// Sends a request from a client socket bound to sourceAddress (any 127.x address
// reaches the server's loopback listener) and returns the whole answer.
std::string ExchangeFrom(const char* sourceAddress, uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return {};
  // The port stays 0, so the system picks one. Binding before connecting is what fixes the source
  // address the server gets to see.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, sourceAddress, &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // If any of these steps fails, the answer stays empty and the caller's expectations fail on it.
  // The request must go out in a single send; a partial one counts as failure.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    // One deadline covers the whole answer. The time left is worked out again on each pass, so an
    // answer arriving in small pieces cannot stretch the wait beyond 10 seconds. When time runs
    // out, whatever has arrived is returned.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buffer[65536];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      pollfd entry{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0)
        break;
      // 0 means the server has closed the connection, which is the normal end of an answer.
      const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
      if (count <= 0)
        break;
      answer.append(buffer, static_cast<size_t>(count));
    }
  }
  ::close(fd);
  return answer;
}

// Whole seconds only, so tests that compare with a file's time set its nanoseconds to 0.
std::string HttpDate(std::time_t time) {
  std::tm utc{};
  ::gmtime_r(&time, &utc);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return buffer;
}

// The three tags are what the module fills in; Home() spells out the expected result for a local
// and a remote client.
const std::string HomeTemplate = "home <#host>:<#port> [<#serverfunctioninvoker>]";
const char* const Link =
    "<div><a href=\"/ServerFunctionInvoker\" target=\"_blank\">Server Functions</a></div>";

class WebWire : public testing::Test {
protected:
  WebWire() {
    FDir.Write("templates/ReverseString.html", HomeTemplate);
    FDir.Write("templates/ServerFunctionInvoker.html", "test page <#classname>");
    // The same file name appears at the root, in templates and in sub/templates with different
    // bodies, so an answer taken from the wrong directory shows in its text.
    FDir.Write("templates/x.css", "secret");
    FDir.Write("x.css", "outside");
    FDir.Write("css/site.css", "body{}");
    FDir.Write("sub/templates/x.css", "sub");
    FDir.Write("js/bom.js", "\xEF\xBB\xBFvar a;");
    FDir.Write("img/x.png", "\x89PNG");
  }

  // Extra must consist of complete header lines, each ending in CRLF, because the blank line that
  // closes the headers follows directly. No length is added for the body: a caller that sends one
  // puts Content-Length into extra.
  std::string Request(const std::string& method, const std::string& target,
                      const std::string& extra = "", const std::string& body = "") const {
    return method + " " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(FPortInHost) +
           "\r\n" + extra + "\r\n" + body;
  }

  TReply Ask(const std::string& method, const std::string& target,
             const std::string& extra = "") const {
    return webtesting::ParseReply(FServer.Exchange(Request(method, target, extra)));
  }

  TReply AskFrom(const char* source, const std::string& target) const {
    return webtesting::ParseReply(ExchangeFrom(source, FServer.Port(), Request("GET", target)));
  }

  // For a remote client the brackets stay but are empty: "home localhost:81 []".
  std::string Home(bool local) const {
    return "home localhost:" + std::to_string(FPortInHost) + " [" + (local ? Link : "") + "]";
  }

  // Comes before FServer so that the executable path is set when the server is constructed. The
  // constructor body writes the files after that, which is early enough because no request has
  // been sent yet.
  webtest::TScratchDirectory FDir;
  webtesting::TTestServer FServer{hosting::WebModuleClassOf<web::TWebModule2>()};
  // Goes into the Host header only and is not the port connected to. Seeing 81 in a page therefore
  // shows that the page takes its port from the header.
  int FPortInHost = 81;
};

TEST_F(WebWire, HomePageAnswersRootAndReverseStringInAnyCaseAndMethod) {
  struct TCase {
    const char* Method;
    const char* Target;
    const char* Extra;
    const char* Body;
  } cases[] = {
      {"GET", "/", "", ""},
      {"GET", "/ReverseString", "", ""},
      {"GET", "/REVERSESTRING", "", ""},
      {"GET", "/ReverseString?x=1", "", ""},
      {"POST", "/", "Content-Type: text/plain\r\nContent-Length: 3\r\n", "abc"},
      {"DELETE", "/", "", ""},
      {"POST", "/", "X-HTTP-Method-Override: DELETE\r\nContent-Length: 0\r\n", ""},
  };
  for (const auto& c : cases) {
    // Calls Exchange directly, since Ask has no parameter for a body.
    const TReply reply =
        webtesting::ParseReply(FServer.Exchange(Request(c.Method, c.Target, c.Extra, c.Body)));
    EXPECT_EQ(reply.StatusCode, 200) << c.Method << " " << c.Target;
    EXPECT_EQ(reply.Header("Content-Type"), "text/html; charset=ISO-8859-1");
    EXPECT_EQ(reply.Body, Home(true)) << c.Method << " " << c.Target;
  }
}

TEST_F(WebWire, TestPageOnlyForLocalClients) {
  const TReply local = Ask("GET", "/ServerFunctionInvoker");
  EXPECT_EQ(local.StatusCode, 200);
  EXPECT_EQ(local.Body, "test page TServerMethods1");

  // A loopback address too, so it reaches the listener, but of the 127.x addresses
  // IsSameMachineClient accepts only 127.0.0.1. That lets one machine play the remote client.
  const TReply remote = AskFrom("127.0.0.2", "/ServerFunctionInvoker");
  EXPECT_EQ(remote.StatusCode, 302);
  EXPECT_EQ(remote.Header("Location"), "/");
  const TReply remoteHome = AskFrom("127.0.0.2", "/");
  EXPECT_EQ(remoteHome.StatusCode, 200);
  EXPECT_EQ(remoteHome.Body, Home(false));

  // The instance that served the remote client gives the next local one its link back.
  EXPECT_EQ(Ask("GET", "/").Body, Home(true));
}

TEST_F(WebWire, IPv6LoopbackIsLocal) {
  if (!webtesting::SystemHasIPv6Loopback())
    GTEST_SKIP() << "no IPv6 loopback";
  // The client connects over IPv6 here, so the server sees the address in its IPv6 spelling, which
  // has to be among those counted as local.
  const TReply reply =
      webtesting::ParseReply(FServer.Exchange(Request("GET", "/ServerFunctionInvoker"), true));
  EXPECT_EQ(reply.StatusCode, 200);
  EXPECT_EQ(reply.Body, "test page TServerMethods1");
}

TEST_F(WebWire, UnclaimedPathsRedirectToRoot) {
  // Several of these exist on disk, such as templates/x.css, so a redirect instead of content or a
  // 404 shows that the path itself was refused. "/../x.css" is not cut back to "/x.css", which
  // would be served. A trailing slash is enough to make "/ReverseString/" a different path.
  for (const char* target : {"/ReverseString/", "/favicon.ico", "/nothing", "/index.html", "/js/",
                             "/templates/x.css", "/Templates/x.js", "/css/../templates/x.css",
                             "/../x.css", "/templates/ReverseString.html"}) {
    const TReply reply = Ask("GET", target);
    EXPECT_EQ(reply.StatusCode, 302) << target;
    EXPECT_EQ(reply.Header("Location"), "/") << target;
    EXPECT_EQ(reply.Body, "") << target;
  }
  // The same path answers GET with the file; with POST it goes the way of an unclaimed path.
  const TReply post = Ask("POST", "/css/site.css", "Content-Length: 0\r\n");
  EXPECT_EQ(post.StatusCode, 302);
}

TEST_F(WebWire, ProducerErrorBecomesTheErrorPage) {
  // The server is already running, so the failure arises while the request is answered, when the
  // template is opened.
  std::filesystem::remove(FDir.Path() + "/templates/ReverseString.html");
  const TReply reply = Ask("GET", "/");
  EXPECT_EQ(reply.StatusCode, 500);
  EXPECT_NE(reply.Body.find("<h1>Internal Application Error</h1>"), std::string::npos);
  // The message is escaped for HTML, hence &quot; around the file name. The page does contain the
  // full path.
  EXPECT_NE(reply.Body.find("Cannot open file &quot;" + FDir.Path() +
                            "/templates/ReverseString.html&quot;. "),
            std::string::npos)
      << reply.Body;
}

TEST_F(WebWire, StaticFilesWithTypesAndCharsets) {
  // No directory named CSS exists, so "/CSS/../css/site.css" works only because the dots are
  // resolved in the name, before the disk is asked. The script loses its mark, so its length is 6
  // and not 9. The image gets the default charset as well.
  struct TCase {
    const char* Target;
    const char* ContentType;
    std::string Body;
  } cases[] = {
      {"/css/site.css", "text/css; charset=ISO-8859-1", "body{}"},
      {"/CSS/../css/site.css", "text/css; charset=ISO-8859-1", "body{}"},
      {"/js/bom.js", "text/javascript; charset=utf-8", "var a;"},
      {"/img/x.png", "image/x-png; charset=ISO-8859-1", "\x89PNG"},
      {"/sub/templates/x.css", "text/css; charset=ISO-8859-1", "sub"},
      {"/x.css", "text/css; charset=ISO-8859-1", "outside"},
  };
  for (const TCase& c : cases) {
    const TReply reply = Ask("GET", c.Target);
    EXPECT_EQ(reply.StatusCode, 200) << c.Target;
    EXPECT_EQ(reply.Header("Content-Type"), c.ContentType) << c.Target;
    EXPECT_EQ(reply.Body, c.Body) << c.Target;
    EXPECT_EQ(reply.Header("Content-Length"), std::to_string(c.Body.size())) << c.Target;
    EXPECT_TRUE(reply.HasHeader("Last-Modified")) << c.Target;
  }
}

TEST_F(WebWire, HeadSendsHeadersOnly) {
  // The raw bytes are kept beside the parsed reply, so the last check covers everything that was
  // sent and not just what the parser took for a body.
  const std::string answer = FServer.Exchange(Request("HEAD", "/css/site.css"));
  const TReply reply = webtesting::ParseReply(answer);
  EXPECT_EQ(reply.StatusCode, 200);
  EXPECT_EQ(reply.Header("Content-Type"), "text/css; charset=ISO-8859-1");
  EXPECT_EQ(reply.Header("Content-Length"), "0");
  EXPECT_TRUE(reply.HasHeader("Last-Modified"));
  EXPECT_EQ(answer.find("body{}"), std::string::npos);
}

TEST_F(WebWire, MissingFileGets404NotARedirect) {
  for (const char* target : {"/css/missing.css", "/js/missing.js"}) {
    const TReply reply = Ask("GET", target);
    EXPECT_EQ(reply.StatusCode, 404) << target;
    // The path does belong to the static files, so the missing file is reported as such and the
    // request does not fall through to the redirect.
    EXPECT_FALSE(reply.HasHeader("Location")) << target;
  }
}

TEST_F(WebWire, IfModifiedSinceWithinASecondGets304) {
  const std::string name = FDir.Path() + "/css/site.css";
  // Nanoseconds are 0, so the date sent back as Last-Modified equals the file's time exactly. The
  // date 60 seconds later still gets the file, because only a date within a second of that time
  // counts as a match.
  const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, name.c_str(), times, 0), 0);

  const TReply same =
      Ask("GET", "/css/site.css", "If-Modified-Since: " + HttpDate(1700000000) + "\r\n");
  EXPECT_EQ(same.StatusCode, 304);
  EXPECT_EQ(same.Body, "");
  const TReply later =
      Ask("GET", "/css/site.css", "If-Modified-Since: " + HttpDate(1700000060) + "\r\n");
  EXPECT_EQ(later.StatusCode, 200);
  EXPECT_EQ(later.Body, "body{}");
  EXPECT_EQ(later.Header("Last-Modified"), HttpDate(1700000000));
  const TReply unreadable = Ask("GET", "/css/site.css", "If-Modified-Since: yesterday\r\n");
  EXPECT_EQ(unreadable.StatusCode, 500);
}

// The templates shipped beside the test program.
TEST(WebWireShipped, TemplatesExpandToPages) {
  // No TScratchDirectory here: the executable path is left alone, so the templates are looked up
  // beside the test program.
  webtesting::TTestServer server(hosting::WebModuleClassOf<web::TWebModule2>());
  const std::string request = "GET / HTTP/1.1\r\nHost: localhost:81\r\n\r\n";
  const TReply home = webtesting::ParseReply(server.Exchange(request));
  EXPECT_EQ(home.StatusCode, 200);
  // Searching backwards from position 0 can match only at the start, so this checks how the page
  // begins.
  EXPECT_EQ(home.Body.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(home.Body.find("/js/serverfunctions.js"), std::string::npos);
  EXPECT_NE(home.Body.find(Link), std::string::npos);
  // A leftover "<#" would be a tag that the module did not fill in.
  EXPECT_EQ(home.Body.find("<#"), std::string::npos);

  const TReply test = webtesting::ParseReply(
      server.Exchange("GET /ServerFunctionInvoker HTTP/1.1\r\nHost: localhost:81\r\n\r\n"));
  EXPECT_EQ(test.StatusCode, 200);
  EXPECT_EQ(test.Body.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_EQ(test.Body.find("<#"), std::string::npos);
}

} // namespace
