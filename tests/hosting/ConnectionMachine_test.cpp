/*
 * Tests the connection state machine without sockets or a running clock: bytes and time points go
 * in as arguments, and the next step and the deadline come out. Most tests build a TDriver, feed
 * it raw request text, let it play the engine until the machine wants more input or an end, then
 * compare what was served, written and kept. For each request the calls run Received, Drained,
 * TakeRequest, Answered, Sent, with Step asked in between. The end states differ: Close when
 * nothing more is expected from the client, Linger when there is still input to read away or the
 * exchange broke off.
 */
#include "hosting/ConnectionMachine.h"

#include <gtest/gtest.h>

#include <vector>

#include "hosting/ResponseWriter.h"
#include "hosting/WebRequest.h"

using namespace hosting;
using namespace std::chrono_literals;

namespace {

// A fixed origin for all times, so that a deadline can be compared exactly, as in Start + 2s, and
// no test has to sleep.
const TClock::time_point Start{std::chrono::seconds(1000)};

// The settings of a server that reuses connections. The tests change single fields of the copy
// they get; a default TConnectionSettings stands for a server that closes after one answer.
TConnectionSettings KeepingAlive() {
  TConnectionSettings settings;
  settings.KeepAlive = true;
  // Goes with KeepAlive: when another request may follow, the end of each body must be beyond
  // doubt, or the next request would be read from the wrong byte.
  settings.Reader.StrictFraming = true;
  return settings;
}

// Drives a machine as the engine does, with answers given by the test.
struct TDriver {
  // The machine is built from the member Settings, because the parameter has already been moved
  // from at that point.
  explicit TDriver(TConnectionSettings settings)
      : Settings(std::move(settings)), Machine(Settings, {"10.0.0.1", 4000, 80}, Start) {}

  // Feeds bytes; then the engine would find nothing more waiting.
  void Feed(std::string_view bytes) {
    // Time stands still at Start here. A test that needs a later arrival calls Machine.Received
    // itself with its own time.
    Machine.Received(bytes, Start);
    Machine.Drained();
  }
  // Serves every request dispatched, in order, recording its target; sends what is written.
  void ServeAll() {
    // Runs until the step is neither Dispatch nor Write, so it returns at Read, Linger or Close.
    // Output is taken before each look at the step, so an answer the machine writes by itself,
    // such as a 400, is collected too. The driver supplies no text for its own answers, so an
    // empty Written means the machine had nothing of its own to say.
    for (;;) {
      Written += Machine.TakeOutput();
      if (Machine.Step() == TConnectionStep::Dispatch) {
        THttpRequest request = Machine.TakeRequest();
        Served.push_back(request.Target);
        // Asked between TakeRequest and Answered, while the request being answered is still the
        // current one.
        KeptAlive.push_back(Machine.AnswerKeepsAlive());
        // False reports an answer that went out whole; ABrokenAnswerEndsTheConnection passes true.
        Machine.Answered(false);
      } else if (Machine.Step() == TConnectionStep::Write) {
        // The engine holds the answer's last bytes back for the close only when one follows.
        EndedAfterWrite.push_back(Machine.EndsAfterWrite());
        // The idle time is counted from this moment, so after ServeAll an idle connection is due
        // at Start plus KeepAliveTimeout.
        Machine.Sent(Start);
      } else {
        return;
      }
    }
  }

  // Must stay declared before Machine: members are initialised in the order of declaration, and
  // Machine is built from this one.
  TConnectionSettings Settings;
  TConnectionMachine Machine;
  std::vector<std::string> Served;
  std::vector<bool> KeptAlive;
  std::vector<bool> EndedAfterWrite;
  std::string Written;
};

} // namespace

// One request for each row. The decision must show in three places that have to agree:
// AnswerKeepsAlive before the answer, EndsAfterWrite while it is sent, and the step afterwards.
// For Http10 these are false, true and Close; for Http10KeepAlive they are true, false and Read.
TEST(ConnectionMachine, KeepsTheConnectionAsTheVersionAndTheClientSay) {
  const struct {
    const char* Name;
    bool KeepAlive; // the server's setting
    std::string Request;
    bool Kept;
  } cases[] = {
      {"Http11", true, "GET / HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"Http11Close", true, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false},
      {"CloseAmongTokens", true, "GET / HTTP/1.1\r\nHost: h\r\nConnection: TE, Close\r\n\r\n",
       false},
      {"LaterMinorVersion", true, "GET / HTTP/1.2\r\nHost: h\r\n\r\n", true},
      {"TwoDigitMinorVersion", true, "GET / HTTP/1.10\r\nHost: h\r\n\r\n", true},
      {"LaterMajorVersion", true, "GET / HTTP/2.0\r\nHost: h\r\n\r\n", false},
      {"Http10", true, "GET / HTTP/1.0\r\n\r\n", false},
      {"Http10KeepAlive", true, "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
      {"SettingOff", false, "GET / HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"SettingOffAsked", false, "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TConnectionSettings settings = KeepingAlive();
    settings.KeepAlive = c.KeepAlive;
    TDriver driver(settings);
    driver.Feed(c.Request);
    driver.ServeAll();
    ASSERT_EQ(1u, driver.Served.size());
    EXPECT_EQ(c.Kept, driver.KeptAlive[0]);
    EXPECT_EQ(std::vector<bool>{!c.Kept}, driver.EndedAfterWrite);
    EXPECT_EQ(c.Kept ? TConnectionStep::Read : TConnectionStep::Close, driver.Machine.Step());
  }
}

TEST(ConnectionMachine, PipelinedRequestsAreAnsweredInOrderOnlyWithKeepAlive) {
  // Content-Length 2 covers exactly "ab", so the third request starts at the very next byte; a
  // body read one byte short or long would spoil it.
  const std::string two = "GET /1 HTTP/1.1\r\nHost: h\r\n\r\n"
                          "POST /2 HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab"
                          "GET /3 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  TDriver kept(KeepingAlive());
  kept.Feed(two);
  kept.ServeAll();
  EXPECT_EQ((std::vector<std::string>{"/1", "/2", "/3"}), kept.Served);
  EXPECT_EQ((std::vector<bool>{true, true, false}), kept.KeptAlive);
  EXPECT_EQ(TConnectionStep::Close, kept.Machine.Step());

  // Without keep-alive the first request is the only one; the rest is read away.
  TConnectionSettings off;
  TDriver closing(off);
  // The body is the single "x". The GET behind it has already arrived, which is why the end is
  // Linger here, while the kept connection above, with nothing left over, ends in Close.
  closing.Feed("POST /1 HTTP/1.0\r\nContent-Length: 1\r\n\r\nxGET /2 HTTP/1.0\r\n\r\n");
  closing.ServeAll();
  EXPECT_EQ((std::vector<std::string>{"/1"}), closing.Served);
  EXPECT_EQ(TConnectionStep::Linger, closing.Machine.Step());
}

TEST(ConnectionMachine, AmbiguousFramingGets400AndCloses) {
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const struct {
    const char* Name;
    std::string Headers;
    // The last chunk and the empty line after it, so a row that is only about header lines need
    // not give a body.
    std::string Body = "0\r\n\r\n";
  } cases[] = {
      {"CodingAndLength", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n"},
      {"CodingBesideChunked", "Transfer-Encoding: gzip, chunked\r\n"},
      {"Identity", "Transfer-Encoding: identity\r\n"},
      {"TwoCodingLines", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"},
      {"DifferingLengths", "Content-Length: 3\r\nContent-Length: 4\r\n"},
      {"UnusableLength", "Content-Length: 3x\r\n"},
      {"SignedLength", "Content-Length: +3\r\n"},
      // Field lines that another parser may take for a framing header or skip.
      {"BlankBeforeColon", "Transfer-Encoding : chunked\r\n"},
      {"TabBeforeColon", "Content-Length\t: 3\r\n"},
      {"NoColon", "Transfer-Encoding chunked\r\n"},
      {"EmptyName", ": chunked\r\n"},
      {"CarriageReturnInside", "X-A: 1\rTransfer-Encoding: chunked\r\n"},
      {"TwoHosts", "Host: other\r\nContent-Length: 0\r\n"},
      // Chunk sizes and ends that do not frame the body exactly.
      {"ChunkSizeOverflows", chunked, "1ffffffffffffffff\r\n"},
      {"ChunkSizeSigned", chunked, "-1\r\nx\r\n0\r\n\r\n"},
      {"ChunkSizeWithPrefix", chunked, "0x1\r\nx\r\n0\r\n\r\n"},
      {"BlankBeforeChunkSize", chunked, " 1\r\nx\r\n0\r\n\r\n"},
      {"BlankAfterChunkSize", chunked, "1 \r\nx\r\n0\r\n\r\n"},
      {"ChunkLongerThanItsSize", chunked, "1\r\nxy\r\n0\r\n\r\n"},
      // A parser that ends the body at the last chunk would read this as a request.
      {"TrailerThatIsNoField", chunked, "0\r\nGET /x HTTP/1.1\r\nHost: h\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TDriver driver(KeepingAlive());
    // The start of another request follows each bad one. A reader that guessed a framing and went
    // on could take it for the next request; the checks below want nothing served and the rest
    // read away.
    driver.Feed("POST / HTTP/1.1\r\nHost: h\r\n" + c.Headers + "\r\n" + c.Body +
                "GET / HTTP/1.1\r\n");
    driver.ServeAll();
    EXPECT_TRUE(driver.Served.empty());
    // Position 0 means the output begins with this text, so no other answer came before the 400.
    EXPECT_EQ(0u, driver.Written.find("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n"))
        << driver.Written;
    EXPECT_EQ(TConnectionStep::Linger, driver.Machine.Step());
  }
  // The same length twice leaves no doubt.
  TDriver same(KeepingAlive());
  same.Feed("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab");
  same.ServeAll();
  EXPECT_EQ((std::vector<std::string>{"/p"}), same.Served);
  // What the rules allow: blanks around values, a folded line, an extension after blanks,
  // bare line feeds.
  TDriver allowed(KeepingAlive());
  // In /a, "1 ;x=y" is a chunk of size 1 holding "a", and the trailer field goes on in a folded
  // line. /b has a folded header line and two blanks before its length, and /c ends its lines with
  // bare line feeds. All three share one connection, so a miscounted byte in one would also lose
  // those after it.
  allowed.Feed("POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\t chunked \r\n\r\n"
               "1 ;x=y\r\na\r\n0\r\nX-Trailer: 1\r\n more\r\n\r\n"
               "POST /b HTTP/1.1\r\nHost: h\r\nX-Long: one\r\n two\r\nContent-Length:  1 \r\n\r\nb"
               "POST /c HTTP/1.1\nHost: h\nTransfer-Encoding: chunked\n\n1\nc\n0\n\n");
  allowed.ServeAll();
  EXPECT_EQ((std::vector<std::string>{"/a", "/b", "/c"}), allowed.Served);
  EXPECT_EQ("", allowed.Written);
}

TEST(ConnectionMachine, EmptyLinesBeforeARequestAreOnlyPassedOverOnAKeptConnection) {
  const std::string request = "GET /1 HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string post = "POST /2 HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx";
  TDriver kept(KeepingAlive());
  // One empty line stands before the first request, two before the second, one of them a bare line
  // feed, and one after its body.
  kept.Feed("\r\n" + request + "\r\n\n" + post + "\r\n");
  kept.ServeAll();
  EXPECT_EQ((std::vector<std::string>{"/1", "/2"}), kept.Served);
  // The line end after the body does not begin a request: the connection is idle again.
  EXPECT_EQ(TConnectionStep::Read, kept.Machine.Step());
  EXPECT_TRUE(kept.Machine.Idle());
  EXPECT_EQ(Start + kept.Settings.KeepAliveTimeout, kept.Machine.Deadline());

  // A few: more close the connection without an answer, as a line without a blank does.
  std::string many;
  // The "<=" makes one line more than the limit, the smallest number that must be refused.
  for (int i = 0; i <= TRequestReader::MaxEmptyLinesBeforeRequest; ++i)
    many += "\r\n";
  TDriver flooded(KeepingAlive());
  flooded.Feed(many + request);
  flooded.ServeAll();
  EXPECT_TRUE(flooded.Served.empty());
  EXPECT_EQ("", flooded.Written);

  // Without keep-alive a single empty line is already too much, since it cannot be the remainder
  // of an earlier request.
  TDriver closing(TConnectionSettings{});
  closing.Feed("\r\n" + request);
  closing.ServeAll();
  EXPECT_TRUE(closing.Served.empty());
  EXPECT_EQ("", closing.Written);
}

TEST(ConnectionMachine, AnHttp10BodyInChunksEndsTheConnection) {
  // Such a client may not frame the body as a later one does; what follows is not read
  // as a request.
  TDriver driver(KeepingAlive());
  // The client asks for keep-alive and would get it with a plain HTTP/1.0 request; the chunked
  // body alone turns that down.
  driver.Feed("POST /a HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
              "0\r\n\r\nGET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  driver.ServeAll();
  EXPECT_EQ((std::vector<std::string>{"/a"}), driver.Served);
  EXPECT_EQ((std::vector<bool>{false}), driver.KeptAlive);
  EXPECT_EQ(TConnectionStep::Linger, driver.Machine.Step());
}

TEST(ConnectionMachine, WithStrictFramingARequestWithoutLengthHasNoBody) {
  // Loose framing would take the next request's bytes for a body and answer 411.
  TDriver driver(KeepingAlive());
  driver.Feed("DELETE /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  driver.ServeAll();
  EXPECT_EQ((std::vector<std::string>{"/a", "/b"}), driver.Served);
  EXPECT_EQ("", driver.Written);
}

TEST(ConnectionMachine, AnswersAnnounceTheIdleTimeOutInWholeSeconds) {
  TConnectionSettings settings = KeepingAlive();
  settings.KeepAliveTimeout = 2500ms;
  // The settings are copied into each temporary driver, so the changes between these lines take
  // effect.
  EXPECT_EQ(2, TDriver(settings).Machine.Info().KeepAliveSeconds) << "rounded down";
  settings.KeepAliveTimeout = 500ms;
  EXPECT_EQ(0, TDriver(settings).Machine.Info().KeepAliveSeconds) << "too short to reuse";
  EXPECT_EQ(-1, TDriver(TConnectionSettings{}).Machine.Info().KeepAliveSeconds)
      << "nothing said when every answer closes";
  TWebRequest request{THttpRequest{}};
  TWebResponse response(request, nullptr);
  EXPECT_NE(FormatResponseHead(response, 0, true, 2)
                .find("\r\nConnection: keep-alive\r\n"
                      "Keep-Alive: timeout=2\r\n"),
            std::string::npos);
  // Even with 2 seconds given, a response head that does not keep the connection must not mention
  // the time-out.
  EXPECT_EQ(FormatResponseHead(response, 0, false, 2).find("Keep-Alive"), std::string::npos);
}

TEST(ConnectionMachine, IdleTimeOutAndReadTimeOutAreDeadlines) {
  TConnectionSettings settings = KeepingAlive();
  settings.KeepAliveTimeout = 5s;
  settings.Reader.ReadTimeout = 2s;
  TDriver driver(settings);
  EXPECT_EQ(Start + 2s, driver.Machine.Deadline())
      << "the first head is due with the read time-out";
  driver.Feed("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  driver.ServeAll();
  ASSERT_EQ(TConnectionStep::Read, driver.Machine.Step());
  EXPECT_EQ(Start + 5s, driver.Machine.Deadline()) << "waiting for the next request";
  // Calls Received directly because Feed would stamp the bytes with Start. The first byte replaces
  // the idle deadline of 5 s by 1 s + 2 s = 3 s.
  driver.Machine.Received("GET / HT", Start + 1s);
  EXPECT_EQ(Start + 3s, driver.Machine.Deadline()) << "its head is timed from its first byte";
  driver.Machine.TimedOut();
  EXPECT_EQ(TConnectionStep::Linger, driver.Machine.Step()) << "the client is still sending";

  TDriver idle(settings);
  idle.Feed("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  idle.ServeAll();
  // No byte of a next request has come, so there is nothing to read away and the connection closes
  // directly.
  idle.Machine.TimedOut();
  EXPECT_EQ(TConnectionStep::Close, idle.Machine.Step());
}

// At 10 bytes a second each byte is worth 100 ms. The deadline is the later of the grace and the
// time earned, both counted from where the request's timing began.
TEST(ConnectionMachine, MinimumRateIsADeadlineAfterTheGrace) {
  TConnectionSettings settings = KeepingAlive();
  settings.KeepAliveTimeout = 30s;
  settings.MinRate = 10;
  settings.MinRateGrace = 2s;
  TDriver driver(settings);
  EXPECT_EQ(Start + 2s, driver.Machine.Deadline()) << "a silent first request: the grace";
  const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n";
  driver.Machine.Received(head, Start + 1s);
  // The head has 49 bytes, which earn 4.9 s; that is beyond the grace of 2 s, so it sets the
  // deadline.
  EXPECT_EQ(Start + std::chrono::milliseconds(100 * head.size()), driver.Machine.Deadline())
      << "the bytes so far earn their time at 10 a second, from the connection's start";
  // Arrives at 3 s, within the 4.9 s, and completes the request.
  driver.Machine.Received(std::string(100, 'x'), Start + 3s);
  driver.ServeAll();
  ASSERT_EQ(1u, driver.Served.size());
  ASSERT_EQ(TConnectionStep::Read, driver.Machine.Step());
  EXPECT_EQ(Start + 30s, driver.Machine.Deadline())
      << "waiting for the next request is the idle time-out's, not the rate's";
  // These 16 bytes earn only 1.6 s, less than the grace, so the deadline is 10 s + 2 s.
  driver.Machine.Received("GET / HTTP/1.1\r\n", Start + 10s);
  EXPECT_EQ(Start + 12s, driver.Machine.Deadline())
      << "the next request's grace, from its first byte";
  driver.Machine.TimedOut();
  EXPECT_EQ(TConnectionStep::Linger, driver.Machine.Step());
}

// Stop meets four states: idle, request complete but not yet answered, head incomplete, and body
// incomplete. The line runs at the end of the head: before it the connection is dropped, after it
// the request is still served.
TEST(ConnectionMachine, StopClosesAnIdleConnectionAtOnceAndABusyOneAfterItsAnswer) {
  TDriver idle(KeepingAlive());
  idle.Feed("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  idle.ServeAll();
  ASSERT_TRUE(idle.Machine.Idle());
  idle.Machine.Stop();
  EXPECT_EQ(TConnectionStep::Close, idle.Machine.Step());

  TDriver busy(KeepingAlive());
  busy.Feed("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(TConnectionStep::Dispatch, busy.Machine.Step());
  busy.Machine.Stop();
  EXPECT_EQ(TConnectionStep::Dispatch, busy.Machine.Step()) << "its request is served";
  busy.ServeAll();
  EXPECT_EQ(1u, busy.Served.size());
  EXPECT_EQ(std::vector<bool>{true}, busy.EndedAfterWrite) << "a kept connection's answer ends it";
  EXPECT_EQ(TConnectionStep::Close, busy.Machine.Step());

  TDriver partial(KeepingAlive());
  partial.Feed("GET / HTTP/1.1\r\n");
  partial.Machine.Stop();
  EXPECT_EQ(TConnectionStep::Close, partial.Machine.Step())
      << "half a head: not being served, and it may never end";

  TDriver uploading(KeepingAlive());
  // Two of the four body bytes have come, so the request cannot be dispatched yet when Stop is
  // called.
  uploading.Feed("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab");
  uploading.Machine.Stop();
  EXPECT_EQ(TConnectionStep::Read, uploading.Machine.Step()) << "its body is coming";
  uploading.Feed("cd");
  uploading.ServeAll();
  EXPECT_EQ(1u, uploading.Served.size());
  EXPECT_EQ(TConnectionStep::Close, uploading.Machine.Step());
}

TEST(ConnectionMachine, TheLastOfTheRequestsAllowedClosesTheConnection) {
  TConnectionSettings settings = KeepingAlive();
  settings.MaxRequests = 2;
  TDriver driver(settings);
  // All three requests arrive at once, so the limit has to hold against input that is already
  // waiting, not just against later reads.
  driver.Feed("GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n"
              "GET /3 HTTP/1.1\r\nHost: h\r\n\r\n");
  driver.ServeAll();
  EXPECT_EQ((std::vector<bool>{true, false}), driver.KeptAlive);
  EXPECT_EQ((std::vector<bool>{false, true}), driver.EndedAfterWrite);
  EXPECT_EQ(TConnectionStep::Linger, driver.Machine.Step()) << "the third is read away";
}

TEST(ConnectionMachine, ABrokenAnswerEndsTheConnection) {
  TDriver driver(KeepingAlive());
  driver.Feed("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // Steps through by hand because ServeAll reports every answer as whole.
  driver.Machine.TakeRequest();
  driver.Machine.Answered(true);
  driver.Machine.Sent(Start);
  // The request would have been kept and nothing follows it, yet the step is Linger, not the Close
  // that follows a whole answer ending the connection.
  EXPECT_EQ(TConnectionStep::Linger, driver.Machine.Step());
}

TEST(ConnectionMachine, ContinueIsWrittenBeforeTheBodyIsRead) {
  TDriver driver(KeepingAlive());
  driver.Feed("POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  // The client holds its body back until it sees this text, so it must come out while the request
  // is still incomplete.
  EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\n", driver.Machine.TakeOutput());
  // Taking the interim text is enough to go on reading; Sent is not called for it, unlike for a
  // final answer.
  EXPECT_EQ(TConnectionStep::Read, driver.Machine.Step());
  driver.Feed("ok");
  EXPECT_EQ(TConnectionStep::Dispatch, driver.Machine.Step());
}
