// The access and error logs: line forms, rotation, and what a served connection writes.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "hosting/Connection.h"
#include "hosting/ServerLog.h"
#include "hosting/WebRequestHandler.h"

namespace hosting {
namespace {

// A file that is missing gives the same empty string as one that is empty, so callers cannot tell
// the two apart.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A directory for one test, removed with its contents at the end. Declare it before the logs that
// live in it, so that they are destroyed first.
class TScratch {
public:
  TScratch() {
    // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over the
    // X characters.
    char name[] = "/tmp/restdesk-log-XXXXXX";
    FPath = ::mkdtemp(name) ? name : "";
  }
  ~TScratch() {
    std::system(("rm -rf '" + FPath + "'").c_str());
  }
  std::string operator/(const std::string& name) const { return FPath + "/" + name; }

private:
  std::string FPath;
};

// Runs the block with the local time zone set to zone.
template <class TBlock> void InZone(const char* zone, TBlock block) {
  // The environment belongs to the whole process, so no other thread may use TZ or local time
  // while this runs.
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the text that getenv returned. Afterwards old is only
  // tested for null, which keeps an unset TZ apart from an empty one.
  const std::string saved = old ? old : "";
  ::setenv("TZ", zone, 1);
  ::tzset();
  block();
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(ServerLog, TimeIsLocalWithItsOffset) {
  const std::time_t time = 971185536; // 2000-10-10 13:45:36 UTC
  InZone("UTC", [&] { EXPECT_EQ("[10/Oct/2000:13:45:36 +0000]", FormatLogTime(time)); });
  // POSIX zone names count hours west of Greenwich.
  InZone("XYZ-2", [&] { EXPECT_EQ("[10/Oct/2000:15:45:36 +0200]", FormatLogTime(time)); });
  // 13:45:36 less 3:30 is 10:15:36. The half hour checks that the minutes of a negative offset are
  // written without a sign of their own.
  InZone("XYZ+3:30", [&] { EXPECT_EQ("[10/Oct/2000:10:15:36 -0330]", FormatLogTime(time)); });
}

TEST(ServerLog, AccessLinesAreCombinedLogFormat) {
  const std::string_view time = "[10/Oct/2000:13:45:36 +0000]";
  struct Row {
    const char* Name;
    // Filled in order with address, user, request line, status, body size, referrer and user
    // agent. An empty text or a size of 0 is written as a dash.
    TAccessRecord Record;
    const char* Line;
  } rows[] = {
      {"full", {"127.0.0.1", "", "GET /css/site.css HTTP/1.1", 200, 2326, "http://h/", "curl/7.88"},
       R"(127.0.0.1 - - [10/Oct/2000:13:45:36 +0000] "GET /css/site.css HTTP/1.1" 200 2326 "http://h/" "curl/7.88")"},
      {"no body, no headers, a user",
       {"0:0:0:0:0:0:0:1", "ann", "GET / HTTP/1.0", 302, 0, "", ""},
       R"(0:0:0:0:0:0:0:1 - ann [10/Oct/2000:13:45:36 +0000] "GET / HTTP/1.0" 302 - "-" "-")"},
      {"quotes, backslashes, control and non-ASCII bytes cannot forge a field or a line",
       {"10.0.0.1", "a b", "GET /\"x\\\" 200 HTTP/1.1", 404, 5, "r\n10.0.0.2 - -", "caf\xc3\xa9\t"},
       R"(10.0.0.1 - a b [10/Oct/2000:13:45:36 +0000] "GET /\"x\\\" 200 HTTP/1.1" 404 5 "r\x0a10.0.0.2 - -" "caf\xc3\xa9\x09")"},
  };
  for (const Row& row : rows) {
    // Starts empty for each row because AppendAccessLine adds to what is there, its own line end
    // included.
    std::string line;
    AppendAccessLine(line, row.Record, time);
    EXPECT_EQ(std::string(row.Line) + "\n", line) << row.Name;
  }
}

TEST(ServerLog, ErrorLinesStayOnOneLine) {
  // The line break inside the message becomes a blank, so one error stays one line; an empty
  // request line is shown as a dash.
  EXPECT_EQ("[t] \"GET /x HTTP/1.1\" Socket Error # 24 Too many open files\n",
            FormatErrorLine("[t]", "GET /x HTTP/1.1", "Socket Error # 24\nToo many open files"));
  EXPECT_EQ("[t] \"-\" could not start a thread\n",
            FormatErrorLine("[t]", "", "could not start a thread"));
}

TEST(ServerLog, ReopenFollowsARotatedFile) {
  TScratch scratch;
  const std::string path = scratch / "access.log";
  auto log = TLogFile::Open(path);
  log->Write("one\n");
  // Renaming does not touch the open file, so the log goes on writing to it under its new name
  // until Reopen.
  ASSERT_EQ(0, std::rename(path.c_str(), (path + ".1").c_str()));
  log->Write("two\n"); // still the renamed file, as before the reopen
  ASSERT_TRUE(log->Reopen());
  log->Write("three\n");
  // Flushed before reading, so that the check does not depend on when Write reaches the file.
  log->Flush();
  EXPECT_EQ("one\ntwo\n", ReadFile(path + ".1"));
  EXPECT_EQ("three\n", ReadFile(path));

  // A file that cannot be opened again leaves the old one in use.
  ASSERT_EQ(0, std::rename(path.c_str(), (path + ".2").c_str()));
  // A directory in the file's place makes opening for writing fail even for root, which taking
  // away permissions would not.
  ASSERT_EQ(0, ::mkdir(path.c_str(), 0700));
  EXPECT_FALSE(log->Reopen());
  log->Write("four\n");
  log->Flush();
  EXPECT_EQ("three\nfour\n", ReadFile(path + ".2"));
}

TEST(ServerLog, OpeningFailureNamesThePathAndTheReason) {
  try {
    TLogFile::Open("/nonexistent-dir/access.log");
    // Reached only if Open did not throw.
    FAIL() << "opened";
  } catch (const EWebError& error) {
    EXPECT_STREQ("Cannot open log file /nonexistent-dir/access.log: No such file or directory",
                 error.what());
  }
}

// Gives the log three kinds of outcome by path: an exception, a 500 the module set itself with a
// body of 25 bytes, and a plain answer of 5 bytes.
class TLoggedModule : public TAbstractWebModule {
public:
  bool DispatchRequest(TWebRequest& request, TWebResponse& response) override {
    if (request.PathInfo() == "/throw")
      throw EWebError("boom\nsecond line");
    if (request.PathInfo() == "/json500") {
      response.SetStatusCode(500);
      response.SetContent(R"({"error":"no such thing"})");
      return true;
    }
    response.SetContent("hello");
    return true;
  }
};

// Every answered request, whatever answered it, gets one access line; 500 answers also an
// error line with what went wrong; a connection closed without an answer gets neither,
// unless a line over the length limit closed it, which the error log names.
TEST(ServerLog, ServedConnectionsWriteTheirLines) {
  TScratch scratch;
  auto access = TLogFile::Open(scratch / "access.log");
  // Unlike the access log, the error log is not passed to ServeConnection but set for all code
  // that reports errors.
  SetErrorLog(TLogFile::Open(scratch / "error.log"));
  TWebRequestHandler handler;
  handler.SetWebModuleClass(WebModuleClassOf<TLoggedModule>());
  const TConnectionInfo info{"10.0.0.1", 5000, 81};
  // The order matters, since the patterns below match the whole files line by line.
  const char* requests[] = {
      "GET /a?q=1 HTTP/1.1\r\nHost: h\r\nReferer: http://h/\r\nUser-Agent: t/1\r\n\r\n",
      "GET /throw HTTP/1.0\r\n\r\n",
      "POST /json500 HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",    // no Host: the server answers 400 itself
      "no-blank-in-this-line\r\n", // closed without an answer
      "",                          // nothing sent
  };
  // 16400 letters are past the limit of 16384 by themselves. One request breaks it in the request
  // line, the other in a header.
  const std::string longRequestLine = "GET /" + std::string(16400, 'a') + " HTTP/1.1\r\n";
  const std::string longHeaderLine = "GET / HTTP/1.1\r\nX: " + std::string(16400, 'b') + "\r\n\r\n";
  for (const std::string& request : {longRequestLine, longHeaderLine}) {
    TMemoryConnection connection(request);
    ServeConnection(connection, info, handler, {}, access.get());
  }
  for (const char* request : requests) {
    TMemoryConnection connection(request);
    ServeConnection(connection, info, handler, {}, access.get());
  }
  // Takes the log out of use before its file is read and before the directory goes, so that later
  // tests do not write to it.
  SetErrorLog(nullptr);
  access->Flush();

  const std::string time = R"(\[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\])";
  // The line breaks inside the raw strings are part of the pattern, so the continuation lines must
  // not be indented. The size after /throw is left open as digits, since the text of that error
  // answer is not fixed here.
  const std::regex accessForm(
      R"(10\.0\.0\.1 - - )" + time +
      R"( "GET /a\?q=1 HTTP/1\.1" 200 5 "http://h/" "t/1"
10\.0\.0\.1 - - )" + time + R"( "GET /throw HTTP/1\.0" 500 \d+ "-" "-"
10\.0\.0\.1 - - )" + time + R"( "POST /json500 HTTP/1\.1" 500 25 "-" "-"
10\.0\.0\.1 - - )" + time + R"( "GET / HTTP/1\.1" 400 - "-" "-"
)");
  const std::string accessLines = ReadFile(scratch / "access.log");
  // regex_match needs the whole file to fit, so an extra line for one of the unanswered
  // connections would fail too.
  EXPECT_TRUE(std::regex_match(accessLines, accessForm)) << accessLines;

  // The over-long lines were served first and come first, with a dash because no request line was
  // accepted. The 400 answer has no line here.
  const std::regex errorForm(
      time +
      R"( "-" Request line longer than the limit of 16384 bytes; connection closed without an answer
)" + time +
      R"( "-" A header line longer than the limit of 16384 bytes; connection closed without an answer
)" + time +
      R"( "GET /throw HTTP/1\.0" boom second line
)" + time +
      R"( "POST /json500 HTTP/1\.1" \{"error":"no such thing"\}
)");
  const std::string errorLines = ReadFile(scratch / "error.log");
  EXPECT_TRUE(std::regex_match(errorLines, errorForm)) << errorLines;
}

// A line kept until the answer has gone out says how much of its body did.
TEST(ServerLog, AnAnswerCutShortIsLoggedWithTheBodyBytesThatWentOut) {
  TScratch scratch;
  auto access = TLogFile::Open(scratch / "access.log");
  TWebRequestHandler handler;
  handler.SetWebModuleClass(WebModuleClassOf<TLoggedModule>());
  const struct {
    const char* Name;
    int Unsent; // bytes of the answer's end that never went out; -1: none of it did
    const char* Logged;
  } cases[] = {
      {"Whole", 0, "200 5"},   {"BodyCut", 2, "200 3"},  {"OnlyTheHead", 5, "200 -"},
      {"HeadCut", 7, "200 -"}, {"Nothing", -1, "200 -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // StrictFraming makes this GET Complete without a probe for a body.
    TRequestReader reader({.StrictFraming = true});
    ASSERT_EQ(TReadResult::Complete, reader.Feed("GET /a HTTP/1.0\r\n\r\n"));
    TMemoryConnection output("");
    TAnswerRecord record;
    ServeRequest(output, reader.TakeRequest(), {"10.0.0.1", 5000, 81}, handler, access.get(), false,
                 {}, std::chrono::steady_clock::now(), 20, &record);
    // Flushed first, so that an empty file proves that the line is held back and not merely
    // buffered.
    access->Flush();
    EXPECT_EQ("", ReadFile(scratch / "access.log")) << "written before the answer is out";
    // Bytes counts the head and the body together, BodyBytes the body alone.
    ASSERT_EQ(output.Output().size(), record.Bytes);
    EXPECT_EQ(5u, record.BodyBytes);
    // Finish takes the bytes that went out, head included, and logs the body's share. With 2 of
    // the end unsent, 3 of the 5 body bytes are logged; with 7 unsent the cut lies in the head,
    // and the share is none rather than negative.
    record.Finish(c.Unsent < 0 ? 0 : record.Bytes - c.Unsent);
    record.Finish(record.Bytes); // once only
    access->Flush();
    const std::string lines = ReadFile(scratch / "access.log");
    // Looks only for the part after the time, which differs from run to run.
    EXPECT_NE(std::string::npos,
              lines.find(std::string("\"GET /a HTTP/1.0\" ") + c.Logged + " \"-\" \"-\"\n"))
        << lines;
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), '\n'));
    // Gives the next case an empty file. Without the reopen the log would go on writing to the
    // removed one, and nothing could be read back.
    std::filesystem::remove(scratch / "access.log");
    ASSERT_TRUE(access->Reopen());
  }
}

} // namespace
} // namespace hosting
