// The probe paths through a whole connection cycle: answered before any module, left out
// of the access log, and the counters of /metrics against a known load.

#include "hosting/Probes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <unistd.h>

#include "hosting/Connection.h"
#include "hosting/Metrics.h"
#include "hosting/ServerLog.h"
#include "hosting/WebRequestHandler.h"

using namespace hosting;

namespace {

// Counts its instances and answers what the path asks for.
class TCountingModule : public TAbstractWebModule {
public:
  // Shared by all instances in the process, so a test compares it with a value taken beforehand.
  static inline std::atomic<int> Created{0};
  TCountingModule() { ++Created; }
  bool DispatchRequest(TWebRequest& request, TWebResponse& response) override {
    const std::string& path = request.PathInfo();
    // Only the status changes here; the content is still set below, so a 404 has a body too.
    if (path == "/missing.css")
      response.SetStatusCode(404);
    // Leaves by exception, which the load test expects to be counted as 5xx.
    if (path == "/fail")
      throw EWebError("failed");
    response.SetContent("module " + path);
    return true;
  }
};

// A handler with the counting module, the probes as given, and an access log in a file.
class TProbeServer {
public:
  // mkstemp fills in the name in place, hence the writable array. It also creates the file, so its
  // descriptor can be closed and the log opened by path.
  explicit TProbeServer(TProbeSettings probes) {
    FHandler.SetWebModuleClass(WebModuleClassOf<TCountingModule>());
    FHandler.SetProbes(probes);
    char path[] = "/tmp/restdesk-probes-XXXXXX";
    const int fd = ::mkstemp(path);
    ::close(fd);
    FLogPath = path;
    FLog = TLogFile::Open(FLogPath, false);
  }
  // The name goes first and FLog is released after this body, which POSIX allows for a file still
  // open.
  ~TProbeServer() { std::remove(FLogPath.c_str()); }

  // Serves one request from memory on the calling thread and returns the whole output, status line
  // and headers included. When it returns, the request has been handled, so tests need no waiting.
  std::string Exchange(const std::string& method, const std::string& path) {
    TMemoryConnection connection(method + " " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ServeConnection(connection, {"127.0.0.1", 40000, 8080}, FHandler, {}, FLog.get());
    return connection.Output();
  }
  std::string AccessLog() const {
    std::ifstream file(FLogPath);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

private:
  TWebRequestHandler FHandler;
  std::string FLogPath;
  std::shared_ptr<TLogFile> FLog;
};

// The value of one sample line of the text format, or -1 when there is none.
double Sample(const std::string& text, const std::string& series) {
  // The line break ties the match to the start of a line, which skips "# TYPE" lines, and the
  // space ends the name, so a longer series with the same beginning does not match. Both are
  // skipped to reach the number: for "restdesk_sessions", 17 characters, it starts 19 after the
  // match.
  const size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos)
    return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

} // namespace

TEST(Probes, AnswerBeforeAnyModuleAndStayOutOfTheAccessLog) {
  TProbeServer server({.Health = true, .Metrics = true});
  // Head must begin the answer and Body must occur after the headers. The rows show that /healthz
  // answers 200 even when not ready, while /readyz follows the flag, and that a query string does
  // not hide a probe.
  const struct {
    const char* Method;
    const char* Path;
    bool Ready;
    const char* Head;
    const char* Body;
  } rows[] = {
      {"GET", "/healthz", false, "HTTP/1.1 200 OK\r\n", "ok\n"},
      {"GET", "/healthz?probe=1", false, "HTTP/1.1 200 OK\r\n", "ok\n"},
      {"GET", "/readyz", true, "HTTP/1.1 200 OK\r\n", "ready\n"},
      {"GET", "/readyz", false, "HTTP/1.1 503 Service Unavailable\r\n", "not ready"},
      {"HEAD", "/healthz", true, "HTTP/1.1 200 OK\r\n", ""},
      {"POST", "/healthz", true, "HTTP/1.1 405 ", "GET or HEAD only"},
      {"GET", "/metrics", true, "HTTP/1.1 200 OK\r\n", "# TYPE restdesk_requests_total counter"},
  };
  const int modulesBefore = TCountingModule::Created;
  for (const auto& row : rows) {
    // The flag lies outside the server object, so every row sets it, and it is put back to false
    // after the loop.
    SetReady(row.Ready);
    const std::string answer = server.Exchange(row.Method, row.Path);
    const std::string name = std::string(row.Method) + " " + row.Path;
    EXPECT_TRUE(answer.starts_with(row.Head)) << name << ": " << answer;
    EXPECT_NE(answer.find("Cache-Control: no-store\r\n"), std::string::npos) << name;
    const size_t body = answer.find("\r\n\r\n") + 4;
    // An empty string is found at any position, so the search below proves nothing for the HEAD
    // row; this comparison checks that nothing follows the headers.
    if (*row.Body == '\0') {
      EXPECT_EQ(body, answer.size()) << name << ": " << answer;
    }
    EXPECT_NE(answer.find(row.Body, body), std::string::npos) << name << ": " << answer;
  }
  SetReady(false);
  // Seven exchanges, the refused POST and the 503 among them, created no module and left no log
  // line.
  EXPECT_EQ(TCountingModule::Created, modulesBefore);
  EXPECT_EQ(server.AccessLog(), "");
  EXPECT_NE(server.Exchange("GET", "/metrics")
                .find("Content-Type: text/plain; version=0.0.4; "
                      "charset=utf-8\r\n"),
            std::string::npos);
}

// Each probe is switched by itself. With its switch off the path is an ordinary one: the module
// answers it and the access log records it.
TEST(Probes, AreTheModulesPathsWhenOff) {
  TProbeServer server({.Health = false, .Metrics = true});
  EXPECT_NE(server.Exchange("GET", "/healthz").find("module /healthz"), std::string::npos);
  TProbeServer other({.Health = true, .Metrics = false});
  EXPECT_NE(other.Exchange("GET", "/metrics").find("module /metrics"), std::string::npos);
  EXPECT_NE(other.AccessLog().find("\"GET /metrics HTTP/1.1\" 200"), std::string::npos);
}

TEST(Probes, AreLoggedWhenAsked) {
  TProbeServer server({.Health = true, .Metrics = true, .Logged = true});
  server.Exchange("GET", "/healthz");
  EXPECT_NE(server.AccessLog().find("\"GET /healthz HTTP/1.1\" 200"), std::string::npos);
}

TEST(Metrics, CountAKnownLoadByKindAndStatusClass) {
  // These counters belong to the process and may hold counts from elsewhere, so the test compares
  // two snapshots instead of absolute values.
  ServerMetrics().Enable(true);
  TProbeServer server({.Health = true, .Metrics = true});
  const std::string before = ServerMetrics().Text();
  // The kind comes from the path and the class from the status: "/missing.css" is a file by its
  // extension, and "/fail" is a page whose handler throws. The rows add up to 17 requests.
  const struct {
    const char* Path;
    int Times;
  } load[] = {
      {"/ds/rest/TServerMethods1/EchoString/a", 5}, // rest, 2xx
      {"/ds/json/x", 2},                            // json, 2xx
      {"/ds/cache/1/2", 1},                         // cache, 2xx
      {"/", 3},                                     // page, 2xx
      {"/missing.css", 4},                          // file, 4xx
      {"/fail", 2},                                 // page, 5xx
  };
  uint64_t bytesOut = 0;
  for (const auto& row : load)
    for (int i = 0; i < row.Times; ++i)
      bytesOut += server.Exchange("GET", row.Path).size();
  server.Exchange("GET", "/healthz"); // probes are not counted
  const std::string after = ServerMetrics().Text();
  // Sample gives -1 for a series not yet printed, which counts as zero here. Without the max, five
  // requests on a new series would come out as 5 - (-1) = 6.
  const auto delta = [&](const std::string& series) {
    return Sample(after, series) - std::max(0.0, Sample(before, series));
  };
  EXPECT_EQ(delta("restdesk_requests_total{kind=\"rest\",code=\"2xx\"}"), 5);
  EXPECT_EQ(delta("restdesk_requests_total{kind=\"json\",code=\"2xx\"}"), 2);
  EXPECT_EQ(delta("restdesk_requests_total{kind=\"cache\",code=\"2xx\"}"), 1);
  EXPECT_EQ(delta("restdesk_requests_total{kind=\"page\",code=\"2xx\"}"), 3);
  EXPECT_EQ(delta("restdesk_requests_total{kind=\"file\",code=\"4xx\"}"), 4);
  EXPECT_EQ(delta("restdesk_requests_total{kind=\"page\",code=\"5xx\"}"), 2);
  EXPECT_EQ(delta("restdesk_request_duration_seconds_count"), 17);
  EXPECT_EQ(delta("restdesk_request_duration_seconds_bucket{le=\"+Inf\"}"), 17);
  // Exchange returns headers as well as body, so the counter has to include both.
  EXPECT_EQ(delta("restdesk_sent_bytes_total"), static_cast<double>(bytesOut));
  // A lower bound only. Each request has 26 bytes besides its path, and the paths add 279, so the
  // load comes to 721 bytes against the 510 asked for.
  EXPECT_GT(delta("restdesk_received_bytes_total"), 17 * 30);
  EXPECT_GT(Sample(after, "restdesk_threads"), 0);
  // Switched off again because the object outlives this test.
  ServerMetrics().Enable(false);
}

TEST(Metrics, BucketsAreCumulativeAndSourcesAreRead) {
  // An object of its own starts from zero, so the values below can be absolute.
  TServerMetrics metrics;
  metrics.Enable(true);
  // The three durations are chosen to fall in different buckets: 50 microseconds is within 0.0001
  // s, 3 ms lies between 0.0025 and 0.005, and 9 s is beyond 5 and so shows up only in +Inf.
  metrics.CountRequest(TRequestKind::Page, 200, std::chrono::microseconds(50), 10, 20);
  metrics.CountRequest(TRequestKind::Page, 200, std::chrono::milliseconds(3), 10, 20);
  metrics.CountRequest(TRequestKind::Page, 200, std::chrono::seconds(9), 10, 20);
  metrics.CountRefusal();
  metrics.AddSource("restdesk_sessions", "Live sessions.", "gauge", [] { return 7.0; });
  const std::string text = metrics.Text();
  // Each bucket includes all shorter durations, so the counts never fall as the limit rises: 1, 1,
  // 2, 2, 3.
  EXPECT_EQ(Sample(text, "restdesk_request_duration_seconds_bucket{le=\"0.0001\"}"), 1);
  EXPECT_EQ(Sample(text, "restdesk_request_duration_seconds_bucket{le=\"0.0025\"}"), 1);
  EXPECT_EQ(Sample(text, "restdesk_request_duration_seconds_bucket{le=\"0.005\"}"), 2);
  EXPECT_EQ(Sample(text, "restdesk_request_duration_seconds_bucket{le=\"5\"}"), 2);
  EXPECT_EQ(Sample(text, "restdesk_request_duration_seconds_bucket{le=\"+Inf\"}"), 3);
  // 0.00005 + 0.003 + 9 seconds; compared with a tolerance because the sum is a fraction in
  // floating point.
  EXPECT_NEAR(Sample(text, "restdesk_request_duration_seconds_sum"), 9.00305, 1e-9);
  EXPECT_EQ(Sample(text, "restdesk_refused_connections_total"), 1);
  EXPECT_EQ(Sample(text, "restdesk_sessions"), 7);
  EXPECT_NE(text.find("# TYPE restdesk_sessions gauge\n"), std::string::npos);
  // Off, nothing is counted.
  metrics.Enable(false);
  metrics.CountRequest(TRequestKind::Page, 200, std::chrono::seconds(1), 1, 1);
  metrics.CountRefusal();
  // Switching off keeps the earlier counts and Text still prints them, so the values stay at 1 and
  // 3.
  EXPECT_EQ(Sample(metrics.Text(), "restdesk_refused_connections_total"), 1);
  EXPECT_EQ(Sample(metrics.Text(), "restdesk_request_duration_seconds_count"), 3);
}

TEST(Metrics, KindOfPath) {
  // The near misses matter most. "/ds/rest" counts without a trailing slash, but "/ds/restless"
  // does not, so a prefix must end at a segment. A dot makes a file only inside the last segment:
  // "/a.b/page" has it too early, and "/.hidden" has nothing before it.
  const struct {
    const char* Path;
    TRequestKind Kind;
  } rows[] = {
      {"/ds/rest/TServerMethods1/EchoString/a", TRequestKind::Rest},
      {"/ds/rest", TRequestKind::Rest},
      {"/ds/restless", TRequestKind::Page},
      {"/ds/json/x", TRequestKind::Json},
      {"/ds/cache/0/1", TRequestKind::Cache},
      {"/js/serverfunctions.js", TRequestKind::File},
      {"/img/logo.png", TRequestKind::File},
      {"/", TRequestKind::Page},
      {"/ServerFunctionInvoker", TRequestKind::Page},
      {"/a.b/page", TRequestKind::Page},
      {"/.hidden", TRequestKind::Page},
  };
  for (const auto& row : rows)
    EXPECT_EQ(KindOfPath(row.Path), row.Kind) << row.Path;
}
