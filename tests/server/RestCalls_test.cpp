// REST calls through the real server and the system's web module, byte for byte.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "app/Unit2.h"
#include "support/BridgeTesting.h"
#include "support/WebTesting.h"

namespace server {
namespace {

using webtesting::ParseReply;
using webtesting::TReply;

// Runs the tests against one server shared by the whole suite. Sessions therefore live on from
// test to test: a test that needs one takes the id from a reply of its own and must not count on a
// certain number.
class RestCalls : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    Server = new webtesting::TTestServer(hosting::WebModuleClassOf<web::TWebModule2>());
  }
  // The fixture owns the server through a raw pointer, so it is deleted here; clearing the pointer
  // keeps a stale address from being used if the suite is set up again.
  static void TearDownTestSuite() {
    delete Server;
    Server = nullptr;
  }

  // Sends one request and parses the reply. Each extra header must bring its own CRLF, as they are
  // put straight before the blank line or Content-Length.
  static TReply Send(const std::string& method, const std::string& target,
                     const std::string& extraHeaders = "", const std::string& body = "") {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders;
    // POST and PUT state their length even when the body is empty, so that the server reads
    // "Content-Length: 0" and need not guess whether a body follows. Other methods state it only
    // when they carry one.
    if (!body.empty() || method == "POST" || method == "PUT")
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    return ParseReply(Server->Exchange(request));
  }

  static std::string SessionOf(const TReply& reply) {
    static const std::regex form(R"(dssession=(\d{1,6}\.\d{1,6}\.\d{1,6}),dssessionexpires=(\d+))");
    std::smatch match;
    // Kept in a named string because the match holds iterators into it until the id is copied out
    // by the return.
    const std::string pragma = reply.Header("Pragma");
    if (!std::regex_match(pragma, match, form))
      return {};
    return match[1];
  }

  static webtesting::TTestServer* Server;
};

webtesting::TTestServer* RestCalls::Server = nullptr;

// The path of the method most rows call. Rows append their arguments to it, each after a slash,
// and converters after a question mark.
const std::string Echo = "/ds/rest/TServerMethods1/EchoString";

TEST_F(RestCalls, NewClientGetsResultAndSessionThenKeepsIt) {
  const TReply first = Send("GET", Echo + "/Hello%20World");
  EXPECT_EQ(first.StatusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(first.Header("Content-Type"), "text/html; charset=ISO-8859-1");
  EXPECT_EQ(first.Body, R"({"result":["Hello World"]})");
  // The body's 26 bytes: 11 before the text, 13 for the quoted text and 2 closing brackets.
  EXPECT_EQ(first.Header("Content-Length"), "26");
  const std::string id = SessionOf(first);
  ASSERT_FALSE(id.empty()) << first.Header("Pragma");
  // The expiry is the number after the last equals sign. The assertion above has to come first: it
  // proves that digits stand there, without which std::stol would throw.
  const long expires =
      std::stol(first.Header("Pragma").substr(first.Header("Pragma").rfind('=') + 1));
  // The time left has to be at most 1200000 but may have run down a little since the session was
  // made, so values above 1140000 pass.
  EXPECT_LE(expires, 1200000);
  EXPECT_GT(expires, 1200000 - 60000);

  // The session is named by the same header that announced it; the reply has to repeat the same id
  // rather than open a new session.
  const TReply second =
      Send("GET", "/ds/rest/TServerMethods1/ReverseString/abc", "Pragma: dssession=" + id + "\r\n");
  EXPECT_EQ(second.StatusCode, 200);
  EXPECT_EQ(second.Body, R"({"result":["cba"]})");
  EXPECT_EQ(SessionOf(second), id);
}

TEST_F(RestCalls, AnswersByPathArgumentsAndMethod) {
  // The HTTP method picks the server method: POST looks for updateEchoString, PUT for
  // acceptEchoString and DELETE for cancelEchoString. A name in quotes, written %22EchoString%22,
  // is taken as it stands. EchoString has two parameters, its input and its result, so two path
  // arguments fail as one too many inputs and three fail against the parameter count itself.
  struct Row {
    const char* method;
    std::string target;
    std::string body;
    int status;
    std::string content;
  } rows[] = {
      {"GET", Echo + "/", "", 200, R"({"result":[""]})"},
      {"GET", Echo + "//", "", 200, R"({"result":[""]})"},
      {"GET", Echo + "/007", "", 200, R"({"result":["7"]})"},
      {"GET", Echo + "/1.50", "", 200, R"({"result":["1.5"]})"},
      {"GET", Echo + "/true", "", 200, R"({"result":["-1"]})"},
      {"GET", Echo + "/null", "", 200, R"({"result":[""]})"},
      {"GET", Echo + "/NULL", "", 200, R"({"result":["NULL"]})"},
      {"GET", Echo + "/a%2Fb", "", 200, R"({"result":["a\/b"]})"},
      {"GET", Echo + "/%u00E9", "", 200, R"({"result":["\u00E9"]})"},
      {"GET", Echo + "/%F0%9F%98%80", "", 200, R"({"result":["\uD83D\uDE00"]})"},
      {"GET", Echo + "/a+b", "", 200, R"({"result":["a+b"]})"},
      {"GET", "/DS/REST/tservermethods1/REVERSESTRING/abc", "", 200, R"({"result":["cba"]})"},
      {"GET", Echo + "/a/b", "", 500,
       R"({"error":"Server method TServerMethods1.EchoString consumed only 1 input parameters out of 2. Decrease the call input parameters for a successful execution."})"},
      {"GET", Echo + "/a/b/c", "", 500,
       R"({"error":"Server method TServerMethods1.EchoString has only 2 parameters. Too many arguments actual arguments: 3."})"},
      {"POST", Echo, "", 500,
       R"({"error":"TServerMethods1.updateEchoString method not found in the server method list"})"},
      {"PUT", Echo, "", 500,
       R"({"error":"TServerMethods1.acceptEchoString method not found in the server method list"})"},
      {"DELETE", Echo, "", 500,
       R"({"error":"TServerMethods1.cancelEchoString method not found in the server method list"})"},
      {"POST", "/ds/rest/TServerMethods1/%22EchoString%22", R"({"_parameters":["abc"]})", 200,
       R"({"result":["abc"]})"},
      {"POST", "/ds/rest/TServerMethods1/%22EchoString%22", R"(["abc"])", 500,
       R"({"error":"Cannot convert JSON value [\"abc\"] input into WideString"})"},
      {"POST", "/ds/rest/TServerMethods1/%22EchoString%22", R"("abc")", 200, R"({"result":[""]})"},
      {"PUT", "/ds/rest/TServerMethods1/%22EchoString%22", R"("abc")", 201,
       R"({"result":["abc"]})"},
      {"POST", "/ds/rest/TServerMethods1/%22EchoString%22", R"({"_parameters":["a=b&c=%zz"]})", 200,
       R"({"result":["a=b&c=%zz"]})"},
      {"POST", "/ds/rest/TServerMethods1/%22EchoString%22",
       R"({"_parameters":["q\"\\/\n\t\u0001\u00e9\u20ac\ud83d\ude00<"]})", 200,
       R"({"result":["q\"\\\/\n\t\u0001\u00E9\u20AC\uD83D\uDE00<"]})"},
      {"POST", "/ds/rest/TServerMethods1/%22EchoString%22", "{", 500,
       R"({"error":"Message content is not a valid JSON value."})"},
      {"GET", "/ds/rest/TServerMethods1", "", 500,
       R"({"error":"Invalid request format. \/className\/methodName and eventual parameters expected."})"},
      {"GET", "/ds/rest", "", 500,
       R"({"error":"Invalid request format. \/className\/methodName and eventual parameters expected."})"},
      {"GET", "/ds/rest/Foo/Bar", "", 500,
       R"({"error":"Foo.Bar method not found in the server method list"})"},
      {"GET", "/ds/rest/DSAdmin/GetDSServerName", "", 200, R"({"result":["DSServer1"]})"},
      {"HEAD", Echo + "/x", "", 501,
       "Command HEAD in request is not supported. Accepted commands are: GET, POST, PUT and "
       "DELETE"},
      {"OPTIONS", Echo + "/x", "", 501,
       "Command OPTIONS in request is not supported. Accepted commands are: GET, POST, PUT and "
       "DELETE"},
      {"GET", "/ds/other/x", "", 501,
       "Specified protocol in request /other/x is not supported. Current supported protocols are: "
       "rest, json, tunnel"},
  };
  for (const auto& row : rows) {
    // A bare JSON string as the body shows how the methods differ: with PUT it becomes the
    // argument and the status is 201, with POST the argument stays empty. POST takes its arguments
    // from the "_parameters" array.
    const TReply reply = Send(row.method, row.target, "", row.body);
    EXPECT_EQ(reply.StatusCode, row.status) << row.method << " " << row.target;
    EXPECT_EQ(reply.Body, row.content) << row.method << " " << row.target;
  }
}

// These failures are told in the status line, where clients find the reason without reading the
// body. Only an expired session has a JSON body as well, and a converter value that cannot be read
// gives a plain 500 with neither.
TEST_F(RestCalls, RefusalsCarryTheirReasonPhrase) {
  struct Row {
    std::string target;
    std::string headers;
    int status;
    std::string reason;
    std::string content;
  } rows[] = {
      {"/dsx/rest/TServerMethods1/EchoString/x", "", 404,
       "Expected ds context in request /dsx/rest/TServerMethods1/EchoString/x", ""},
      {Echo + "/x?foo=1", "", 409,
       "Query parameter foo (1) is not accepted as a valid converter. The converter type might not "
       "be registered yet hence the request is rejected",
       ""},
      {Echo + "/x?c=5", "", 409,
       "Query parameters are conflicting. This is usually due to references on the same output "
       "parameter",
       ""},
      {Echo + "/x", "Pragma: dssession=1000000.2.3\r\n", 403, "Session has expired",
       R"({"SessionExpired":"The specified session has expired due to inactivity or was an invalid Session ID"})"},
      {Echo + "/x?sid=1000000.2.3", "", 403, "Session has expired",
       R"({"SessionExpired":"The specified session has expired due to inactivity or was an invalid Session ID"})"},
      {Echo + "/x?ss.o=a", "", 500, "Internal Server Error", ""},
      {Echo + "/x?json=maybe", "", 500, "Internal Server Error", ""},
  };
  for (const auto& row : rows) {
    const TReply reply = Send("GET", row.target, row.headers);
    EXPECT_EQ(reply.StatusCode, row.status) << row.target;
    EXPECT_EQ(reply.Reason, row.reason) << row.target;
    EXPECT_EQ(reply.Body, row.content) << row.target;
  }
}

// The reason repeats text from the query, but a status line has to stay printable. The control
// character %01 turns into a space, and the two bytes of %C3%A9 are decoded to one character
// first, so they give one question mark and not two.
TEST_F(RestCalls, ReasonPhraseIsPrintableAscii) {
  const struct {
    const char* Query;
    const char* Reason;
  } rows[] = {
      {"fo%01o=1", "Query parameter fo o (1)"},
      {"caf%C3%A9=1", "Query parameter caf? (1)"},
  };
  for (const auto& row : rows) {
    const TReply reply = Send("GET", Echo + "/x?" + row.Query);
    EXPECT_EQ(reply.StatusCode, 409) << row.Query;
    // Only the start is compared, because the rest of the sentence is the same as in the test
    // above.
    EXPECT_TRUE(reply.Reason.starts_with(row.Reason)) << reply.Reason;
  }
}

TEST_F(RestCalls, ReasonPhraseNeverCarriesALineBreak) {
  // The parameter name decodes to text with a CR and LF in it. Copied unchanged into the status
  // line, it would end that line and start a Set-Cookie header, so the raw reply is searched and
  // not the parsed one.
  const std::string raw = Server->Exchange(
      "GET " + Echo + "/x?foo%0D%0ASet-Cookie:%20a=1=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto headEnd = raw.find("\r\n\r\n");
  // Without the end of the head, substr would take the whole reply and the search below would say
  // nothing about the headers.
  ASSERT_NE(headEnd, std::string::npos);
  EXPECT_EQ(raw.substr(0, headEnd).find("\r\nSet-Cookie"), std::string::npos) << raw;
  EXPECT_EQ(ParseReply(raw).StatusCode, 409);
}

// Converters cut the text after the method has run. With HelloWorld, ss.c=5 keeps the first five
// characters, ss1.o=5 skips five, and ss.c=2&ss.o=1 skips one and keeps two, giving "el". An
// offset past the end gives an empty string and no error.
TEST_F(RestCalls, ConvertersReshapeTheResult) {
  // In the last row the converter does not fit a string result; the error then comes as a bare
  // JSON string, not as an object. Its literal needs the x delimiter because the text itself holds
  // a closing parenthesis followed by a quote.
  struct Row {
    std::string query;
    int status;
    std::string content;
  } rows[] = {
      {"ss.c=5", 200, R"({"result":["Hello"]})"},
      {"ss1.o=5", 200, R"({"result":["World"]})"},
      {"ss.o=20", 200, R"({"result":[""]})"},
      {"ss.c=2&ss1.c=3", 200, R"({"result":["HelloWorld"]})"},
      {"ss.c=2&ss.o=1", 200, R"({"result":["el"]})"},
      {"ss.r=1,3", 200, R"({"result":["ell"]})"},
      {"json=1", 200, R"({"result":["HelloWorld"]})"},
      {"t.c=1", 500,
       R"x("The output parameter (1) cannot be converted by the selected converter (t)")x"},
  };
  for (const auto& row : rows) {
    const TReply reply = Send("GET", Echo + "/HelloWorld?" + row.query);
    EXPECT_EQ(reply.StatusCode, row.status) << row.query;
    EXPECT_EQ(reply.Body, row.content) << row.query;
  }
}

// Opens a session of its own, so that closing it cannot disturb another test.
TEST_F(RestCalls, ClosedSessionIsRefused) {
  const std::string id = SessionOf(Send("GET", Echo + "/x"));
  ASSERT_FALSE(id.empty());
  const TReply closed = Send("GET", "/ds/rest/CloseSession/", "Pragma: dssession=" + id + "\r\n");
  EXPECT_EQ(closed.StatusCode, 200);
  // The result of CloseSession comes in the reason phrase and the body is empty, unlike the result
  // of an ordinary call.
  EXPECT_EQ(closed.Reason, R"({"result":[true]})");
  EXPECT_EQ(closed.Body, "");
  // The id is sent as sid this time: a session closed through the header is refused through the
  // query too.
  EXPECT_EQ(Send("GET", Echo + "/x?sid=" + id).StatusCode, 403);
}

// A string is answered in the body even to a client that asks for caching; what changes is the
// content type.
TEST_F(RestCalls, CachingReplyBuilderWritesItsContentType) {
  const TReply reply = Send("GET", Echo + "/x", "Accept: application/rest\r\n");
  EXPECT_EQ(reply.StatusCode, 200);
  EXPECT_EQ(reply.Header("Content-Type"), "application/rest; charset=ISO-8859-1");
  EXPECT_EQ(reply.Body, R"({"result":["x"]})");
}

TEST_F(RestCalls, JsonRepliesAreLabelledJsonWhenTheClientAsksForJson) {
  const std::string Json = "application/json; charset=utf-8";
  const std::string Html = "text/html; charset=ISO-8859-1";
  const std::string Batch = R"([{"execute":{"TServerMethods1.EchoString":["x"]}}])";
  struct Row {
    const char* method;
    std::string target;
    std::string accept;
    std::string body;
    int status;
    std::string type;
  } rows[] = {
      {"GET", Echo + "/x", "application/json", "", 200, Json},
      {"GET", Echo + "/x", "text/plain, Application/JSON;q=0.9", "", 200, Json},
      {"GET", Echo + "/a/b", "application/json", "", 500, Json},
      {"GET", Echo + "/x?sid=1.2.3", "application/json", "", 403, Json},
      {"POST", "/ds/json", "application/json", Batch, 200, Json},
      {"GET", "/ds/cache", "application/json", "", 200, Json},
      {"GET", "/ds/cache/3/0/1", "application/json", "", 500, Json},
      // The caching client and every client that names no JSON keep their labels.
      {"GET", Echo + "/x", "application/json, application/rest", "", 200,
       "application/rest; charset=ISO-8859-1"},
      {"GET", Echo + "/x", "*/*", "", 200, Html},
      {"GET", Echo + "/x", "", "", 200, Html},
      // Answers that carry no JSON keep the default label.
      {"HEAD", Echo + "/x", "application/json", "", 501, Html},
      {"GET", "/ds/other", "application/json", "", 501, Html},
  };
  for (const auto& row : rows) {
    // A row with an empty accept sends no Accept header at all, which differs from sending an
    // empty one.
    const std::string headers = row.accept.empty() ? "" : "Accept: " + row.accept + "\r\n";
    const TReply reply = Send(row.method, row.target, headers, row.body);
    EXPECT_EQ(reply.StatusCode, row.status) << row.target << " " << row.accept;
    EXPECT_EQ(reply.Header("Content-Type"), row.type) << row.target << " " << row.accept;
  }
  // The label changes, the bytes do not.
  EXPECT_EQ(Send("GET", Echo + "/%u00E9", "Accept: application/json\r\n").Body,
            R"({"result":["\u00E9"]})");
}

// Failures come in two kinds. When the request cannot be read as a batch, the message stands in
// the reason phrase and the body is empty. When a single command fails, the body is still an
// array, the error takes that command's place, and the status becomes 500.
TEST_F(RestCalls, JsonBatchContext) {
  struct Row {
    const char* method;
    std::string body;
    int status;
    std::string reason;
    std::string content;
  } rows[] = {
      {"POST",
       R"([{"execute":{"TServerMethods1.ReverseString":["abc"]}},{"execute":{"TServerMethods1.EchoString":["x"]}}])",
       200, "OK", R"([{"result":["cba"]},{"result":["x"]}])"},
      {"POST", R"([{"execute":{"TServerMethods1.EchoString":["x"]}}])", 200, "OK",
       R"([{"result":["x"]}])"},
      {"POST", R"([{"run":{}}])", 500, "Internal Server Error",
       R"([{"error":"Internal command run not implemented."}])"},
      {"GET", "", 500,
       "JSON protocol expects a POST request instead of GET. Submit a POST request with a JSON "
       "command to receive proper response",
       ""},
      {"POST", "", 500, "Request type POST has an empty content. A JSON command object is expected",
       ""},
      {"POST", "[1", 500, "Message content is not a valid JSON value.", ""},
      {"POST", "{}", 500,
       "JSON protocol expects a JSON array instead a TJSONObject type. Submit a POST request with "
       "a "
       "JSON command to receive proper response",
       ""},
      {"POST", "\"x\"", 500,
       "JSON protocol expects a JSON array instead a TJSONString type. Submit a POST request with "
       "a "
       "JSON command to receive proper response",
       ""},
      {"HEAD", "", 501, "Not Implemented",
       "Command HEAD in request is not supported. Accepted commands are: GET, POST, PUT and "
       "DELETE"},
  };
  for (const auto& row : rows) {
    // For the POST row with no body, Send states a length of 0, so the server sees an empty
    // request and not an unfinished one.
    const TReply reply = Send(row.method, "/ds/json", "", row.body);
    EXPECT_EQ(reply.StatusCode, row.status) << row.body;
    EXPECT_EQ(reply.Reason, row.reason) << row.body;
    EXPECT_EQ(reply.Body, row.content) << row.body;
    // A batch that caches nothing does not name its session, in contrast to the calls under
    // /ds/rest.
    EXPECT_FALSE(reply.HasHeader("Pragma")) << row.body;
  }
}

// No row names a session, so the cache asked about is empty: the list is {}, and a missing item or
// command gives null. Only the full path of three numbers asks for a value, and there a missing
// item is an error.
TEST_F(RestCalls, CacheAndTunnelContexts) {
  // GET takes up to three numbers after /ds/cache and DELETE at most one; a longer path, or one
  // that is not a number, is a 400 that repeats the path.
  struct Row {
    const char* method;
    std::string target;
    int status;
    // Where the message goes depends on the answer: a refused method is told in the body for the
    // cache but in the reason phrase for the tunnel, so rows state both.
    std::string reason;
    std::string content;
  } rows[] = {
      {"GET", "/ds/cache", 200, "OK", R"({"result":{}})"},
      {"GET", "/ds/cache/", 200, "OK", R"({"result":{}})"},
      {"GET", "/ds/cache/3", 200, "OK", R"({"result":null})"},
      {"GET", "/ds/cache/3/0", 200, "OK", R"({"result":null})"},
      {"GET", "/ds/cache/3/0/1", 500, "Internal Server Error",
       R"({"error":"There is no cached item with ID: 3"})"},
      {"GET", "/ds/cache/x", 400, "Invalid request format. (/x)", ""},
      {"GET", "/ds/cache/1/2/3/4", 400, "Invalid request format. (/1/2/3/4)", ""},
      {"DELETE", "/ds/cache", 200, "OK", ""},
      {"DELETE", "/ds/cache/1/2", 400, "Invalid request format. (/1/2)", ""},
      {"POST", "/ds/cache", 501, "Not Implemented",
       "Command POST in request is not supported. Accepted commands are: GET, POST, PUT and "
       "DELETE"},
      {"DELETE", "/ds/tunnel", 501,
       "Command DELETE in request is not supported. Accepted commands are: GET, POST and PUT", ""},
      {"GET", "/ds/tunnel", 501, "Not Implemented",
       "The tunnel protocol is not offered by this server."},
  };
  for (const auto& row : rows) {
    const TReply reply = Send(row.method, row.target);
    EXPECT_EQ(reply.StatusCode, row.status) << row.method << " " << row.target;
    EXPECT_EQ(reply.Reason, row.reason) << row.method << " " << row.target;
    EXPECT_EQ(reply.Body, row.content) << row.method << " " << row.target;
  }
}

} // namespace
} // namespace server

namespace server {
namespace {

// Cached modules of the process-wide handler may outlive every other static object.
TEST(ProcessExit, AfterServingWithTheProcessWideHandler) {
  // Other tests leave threads behind (the session scheduler); re-execute instead of forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The body runs in a child process. std::exit does not unwind the stack, so the local server is
  // not destroyed, but the destructors of static objects do run. A crash while they tear down the
  // handler and its cached modules would end the child with something other than code 0 and fail
  // the test. One request has to be served first, or there would be no used module to outlive
  // anything.
  EXPECT_EXIT(
      {
        hosting::WebRequestHandler()->SetWebModuleClass(
            hosting::WebModuleClassOf<web::TWebModule2>());
        webtesting::TTestServer server(*hosting::WebRequestHandler());
        server.Exchange("GET /ds/rest/TServerMethods1/EchoString/x HTTP/1.0\r\n\r\n");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace server
