// Cross-origin calls through the real server and the system's web module: preflights,
// the headers answers carry, and that nothing changes for anyone else.

#include <gtest/gtest.h>

#include <string>

#include "server/SessionManager.h"
#include "support/BridgeTesting.h"
#include "support/WebTesting.h"
#include "app/Unit2.h"

namespace server {
namespace {

using webtesting::ParseReply;
using webtesting::TReply;

const std::string App = "http://app.example:8000";
// %22 is an encoded double quote, so the method name reaches the server in quotes.
const std::string Echo = "/ds/rest/TServerMethods1/%22EchoString%22";
// OPTIONS counts as a preflight when it names the requested method here; a row below sends it
// without and gets the usual 501.
const std::string Preflight = "Access-Control-Request-Method: POST\r\n"
                              "Access-Control-Request-Headers: content-type, pragma\r\n";

// The headers argument must consist of whole lines, each with its own line end, because the blank
// line that closes the header block is added here. Type and length are sent just for a body that
// is not empty.
TReply Send(const webtesting::TTestServer& server, const std::string& method,
            const std::string& target, const std::string& headers, const std::string& body = "") {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
  if (!body.empty())
    request += "Content-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n";
  return ParseReply(server.Exchange(request + "\r\n" + body));
}

TEST(CrossOrigin, PreflightsAndAnswersByPolicy) {
  struct Row {
    const char* what;
    std::vector<std::string> origins;
    std::string method;
    std::string target;
    std::string headers;
    int status;
    std::string allowOrigin; // empty: no CORS headers at all
    // True where the origin itself is listed. The answer then names that origin and varies with
    // it, so the same flag decides the Vary header. With "*" the CORS standard does not allow
    // credentials, and the answer is the same for each origin.
    bool credentials;
    bool preflight; // the preflight headers, and no session opened
  } rows[] = {
      {"listed origin, preflight", {App}, "OPTIONS", Echo, "Origin: " + App + "\r\n" + Preflight,
       204, App, true, true},
      {"listed origin, call", {App}, "POST", Echo, "Origin: " + App + "\r\n", 200, App, true,
       false},
      {"listed origin, description", {App}, "GET", "/openapi.json", "Origin: " + App + "\r\n",
       200, App, true, false},
      {"any origin, preflight", {"*"}, "OPTIONS", Echo,
       "Origin: http://else.example\r\n" + Preflight, 204, "*", false, true},
      {"any origin beside a listed one", {App, "*"}, "POST", Echo,
       "Origin: http://else.example\r\n", 200, "*", false, false},
      // Unknown origins, plain OPTIONS and requests without Origin get the usual answers.
      {"unlisted origin, preflight", {App}, "OPTIONS", Echo,
       "Origin: http://else.example\r\n" + Preflight, 501, "", false, false},
      {"origin differs by port", {App}, "POST", Echo, "Origin: http://app.example:8001\r\n", 200,
       "", false, false},
      {"OPTIONS without a requested method", {App}, "OPTIONS", Echo, "Origin: " + App + "\r\n",
       501, App, true, false},
      {"no Origin", {"*"}, "POST", Echo, "", 200, "", false, false},
      {"policy off", {}, "OPTIONS", Echo, "Origin: " + App + "\r\n" + Preflight, 501, "", false,
       false},
  };
  for (const auto& row : rows) {
    // A server per row keeps one row's policy from reaching the next.
    webtesting::TTestServer server(hosting::WebModuleClassOf<web::TWebModule2>());
    // The row without origins leaves the policy unset, which tests the server as it is by default.
    if (!row.origins.empty())
      server.Handler().SetCorsPolicy(hosting::TCorsPolicy({row.origins}));
    auto& sessions = TDSSessionManager::Instance();
    // The session manager is shared by the whole process, so the check compares with the count
    // before the request rather than with zero.
    const size_t sessionsBefore = sessions.SessionCount();
    const std::string body = row.method == "POST" ? R"({"_parameters":["x"]})" : "";
    const TReply reply = Send(server, row.method, row.target, row.headers, body);
    SCOPED_TRACE(row.what);
    EXPECT_EQ(reply.StatusCode, row.status);
    EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), row.allowOrigin);
    EXPECT_EQ(reply.Header("Access-Control-Allow-Credentials"), row.credentials ? "true" : "");
    EXPECT_EQ(reply.Header("Vary"), row.credentials ? "Origin" : "");
    EXPECT_EQ(reply.Header("Access-Control-Allow-Methods"),
              row.preflight ? "GET, POST, PUT, DELETE" : "");
    EXPECT_EQ(reply.Header("Access-Control-Allow-Headers"),
              row.preflight ? "Pragma, Content-Type, Authorization" : "");
    const bool answered = !row.allowOrigin.empty() && !row.preflight;
    EXPECT_EQ(reply.Header("Access-Control-Expose-Headers"), answered ? "Pragma" : "");
    if (row.preflight) {
      EXPECT_EQ(sessions.SessionCount(), sessionsBefore);
      EXPECT_FALSE(reply.HasHeader("Pragma"));
      // The preflight answer is a 204, a status that has no body and may not carry a length.
      EXPECT_FALSE(reply.HasHeader("Content-Length"));
      EXPECT_EQ(reply.Body, "");
    }
    // Ends the sessions the POST rows opened, so they do not pile up in the shared manager.
    sessions.TerminateAllSessions();
  }
}

} // namespace
} // namespace server
