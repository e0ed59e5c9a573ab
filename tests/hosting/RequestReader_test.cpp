/*
 * Checks how an HTTP request reader turns bytes into a request or a verdict, whatever pieces the
 * bytes come in. Input goes in through Feed, whose result tells the caller what to do next: feed
 * more on NeedMore, report ContinueSent after SendContinue, and on ProbeBody either feed what
 * arrives or call InputIdle. The other results seen here end the exchange, after which the request
 * is looked at through Request or taken with TakeRequest. ReadRequest from the support code drives
 * that exchange for the table tests, while ReadSplit and several tests drive it by hand to choose
 * where the input is cut or to look at the reader in between.
 */
#include "hosting/RequestReader.h"

#include <gtest/gtest.h>

#include "support/WebTesting.h"

using namespace hosting;
using webtesting::ReadRequest;

namespace {

// Feeds text in two pieces split at offset, answering continues and probes as a connection would.
webtesting::TReadOutcome ReadSplit(std::string_view raw, size_t offset) {
  webtesting::TReadOutcome outcome;
  TRequestReader reader;
  TReadResult result = TReadResult::NeedMore;
  for (std::string_view piece : {raw.substr(0, offset), raw.substr(offset)}) {
    // A final verdict from the first piece ends the loop, so the rest is not fed to a reader that
    // is done. ProbeBody still lets the next piece in, because bytes after the head decide whether
    // a body follows.
    if (result != TReadResult::NeedMore && result != TReadResult::ProbeBody)
      break;
    // An empty piece stands for no input at all, as when offset equals the size of the text.
    // Skipping it leaves ProbeBody in place for InputIdle to settle after the loop.
    if (result == TReadResult::ProbeBody && piece.empty())
      continue;
    result = reader.Feed(piece);
    // The result of ContinueSent replaces the one from Feed, so the checks at the top of the loop
    // see the state after the interim answer.
    while (result == TReadResult::SendContinue) {
      ++outcome.ContinuesSent;
      result = reader.ContinueSent();
    }
  }
  // No input is left, so the reader is told that the peer is quiet, which turns a request without
  // a body into Complete.
  if (result == TReadResult::ProbeBody)
    result = reader.InputIdle();
  outcome.Result = result;
  outcome.Request = reader.TakeRequest();
  return outcome;
}

// Uses EXPECT so that one run shows every field that differs. RawPath, HostText and the
// credentials are not compared here; the tests for single fields look at those.
void ExpectSameRequest(const THttpRequest& expected, const THttpRequest& actual) {
  EXPECT_EQ(expected.Method, actual.Method);
  EXPECT_EQ(expected.Target, actual.Target);
  EXPECT_EQ(expected.Version, actual.Version);
  EXPECT_EQ(expected.Headers, actual.Headers);
  EXPECT_EQ(expected.Path, actual.Path);
  EXPECT_EQ(expected.Query, actual.Query);
  EXPECT_EQ(expected.Body, actual.Body);
  EXPECT_EQ(expected.HasBody, actual.HasBody);
  EXPECT_EQ(expected.IsFormBody, actual.IsFormBody);
}

struct TSample {
  const char* Name;
  std::string Raw;
};

// Each sample must end in Complete, both whole and cut anywhere. ChunkedBodyArrivesJoined picks
// the chunked one by its index 3, so a new sample belongs at the end.
const TSample Samples[] = {
    {"SimpleGet", "GET /a%20b?x=1 HTTP/1.1\r\nHost: h:81\r\nAccept: */*\r\n\r\n"},
    {"BareLineFeeds", "GET / HTTP/1.0\nUser-Agent: t\n\n"},
    {"PostWithLength", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world"},
    {"Chunked", "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: x\r\n\r\n"},
    {"ContinueThenBody",
     "POST /e HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\nabc"},
    {"FormBody",
     "POST /f HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
     "Content-Length: 7\r\n\r\na=1&b=2"},
};

} // namespace

TEST(RequestReader, SameRequestWhereverTheBytesAreSplit) {
  for (const TSample& sample : Samples) {
    SCOPED_TRACE(sample.Name);
    webtesting::TReadOutcome whole = ReadRequest(sample.Raw);
    ASSERT_EQ(TReadResult::Complete, whole.Result);
    // The bound is inclusive: offset 0 gives an empty first piece and offset size() an empty
    // second one, and both must read like the whole text.
    for (size_t offset = 0; offset <= sample.Raw.size(); ++offset) {
      SCOPED_TRACE("split at " + std::to_string(offset));
      webtesting::TReadOutcome split = ReadSplit(sample.Raw, offset);
      // ASSERT stops at the first bad offset; the two traces then name the sample and the split.
      // ContinuesSent is not compared, since it depends on whether the body came along with the
      // head.
      ASSERT_EQ(TReadResult::Complete, split.Result);
      ExpectSameRequest(whole.Request, split.Request);
    }
    // Pieces of one byte cut the text at all offsets at once, which a single split cannot do.
    webtesting::TReadOutcome byteByByte = ReadRequest(sample.Raw, 1);
    ASSERT_EQ(TReadResult::Complete, byteByByte.Result);
    ExpectSameRequest(whole.Request, byteByByte.Request);
  }
}

TEST(RequestReader, BytesBeyondTheRequestAreKeptWhereverTheBytesAreSplit) {
  const std::string first = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string second = "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz";
  // The first request is 28 bytes long and the second 51, so the unfinished third one starts at
  // offset 79 of 88.
  const std::string raw = first + second + "GET /c HT";
  for (size_t offset = 0; offset <= raw.size(); ++offset) {
    SCOPED_TRACE("split at " + std::to_string(offset));
    // With StrictFraming the GET without a length is Complete as soon as its head ends, so no
    // ProbeBody has to be answered here.
    TRequestReader reader({.StrictFraming = true});
    // Counts the bytes of raw handed to a reader so far, from which the expected surplus is worked
    // out. At offset 40 the first request completes at once, fed stays 40 and the surplus is bytes
    // 28 to 39; at offset 10 the rest is fed too, and the surplus is everything from 28 on.
    size_t fed = offset;
    TReadResult result = reader.Feed(std::string_view(raw).substr(0, offset));
    if (result == TReadResult::NeedMore) {
      result = reader.Feed(std::string_view(raw).substr(offset));
      fed = raw.size();
    }
    ASSERT_EQ(TReadResult::Complete, result);
    EXPECT_EQ("/a", reader.Request().Path);
    const std::string surplus = reader.TakeSurplusInput();
    // The subtraction cannot wrap, because Complete was asserted and needs at least the 28 bytes
    // of the first request.
    EXPECT_EQ(raw.substr(first.size(), fed - first.size()), surplus);

    // The next request starts from those bytes, as on a kept connection.
    TRequestReader next({.StrictFraming = true});
    result = next.Feed(surplus);
    if (result == TReadResult::NeedMore) {
      // Feeds only what neither reader has seen. After offset 40 that is raw from byte 40, since
      // bytes 28 to 39 came in as surplus.
      result = next.Feed(std::string_view(raw).substr(fed));
      fed = raw.size();
    }
    ASSERT_EQ(TReadResult::Complete, result);
    EXPECT_EQ("/b", next.Request().Path);
    EXPECT_EQ("xyz", next.Request().Body);
    const size_t both = first.size() + second.size();
    // At offset 82 the surplus alone completes the second request and leaves 3 bytes, "GET"; when
    // the rest had to be fed, all 9 bytes of "GET /c HT" are left.
    EXPECT_EQ(raw.substr(both, fed - both), next.TakeSurplusInput());
  }
}

// One request covers several rules: the method is put in upper case, Target and RawPath keep the
// text as sent, Path has its backslash turned into a slash, and Query stays encoded.
TEST(RequestReader, ParsesRequestLineHeadersAndBody) {
  webtesting::TReadOutcome outcome =
      ReadRequest("post /x\\y?q=%41 HTTP/1.1\r\nHost:  h:81  \r\nX-Long: one\r\n\t two \r\n"
                  "host: second\r\nContent-Length: 4\r\n\r\nbody");
  ASSERT_EQ(TReadResult::Complete, outcome.Result);
  const THttpRequest& r = outcome.Request;
  EXPECT_EQ("POST", r.Method);
  EXPECT_EQ("/x\\y?q=%41", r.Target);
  EXPECT_EQ("HTTP/1.1", r.Version);
  EXPECT_EQ("/x\\y", r.RawPath);
  EXPECT_EQ("/x/y", r.Path);
  EXPECT_EQ("q=%41", r.Query);
  EXPECT_EQ("h:81", r.HostText) << "first Host line wins, trimmed";
  // The header goes on over a line that starts with a tab. The two parts are trimmed and joined by
  // one blank, and the name is found whatever its letter case.
  EXPECT_EQ("one two", *FindHeader(r, "x-long"));
  EXPECT_EQ("body", r.Body);
  EXPECT_TRUE(r.HasBody);
}

TEST(RequestReader, HeaderBytesOutsideUtf8AreReadAsLatin1) {
  webtesting::TReadOutcome outcome = ReadRequest(
      "GET / HTTP/1.1\r\nHost: h\r\nX-A: caf\xE9\r\n \xE9t\xE9\r\nX-B: caf\xC3\xA9\r\n\r\n");
  ASSERT_EQ(TReadResult::Complete, outcome.Result);
  // The lone E9 bytes are not valid UTF-8, so each becomes the two bytes C3 A9, on the
  // continuation line as well.
  EXPECT_EQ("caf\xC3\xA9 \xC3\xA9t\xC3\xA9", *FindHeader(outcome.Request, "X-A"));
  EXPECT_EQ("caf\xC3\xA9", *FindHeader(outcome.Request, "X-B")) << "UTF-8 is kept";
}

TEST(RequestReader, ChunkedBodyArrivesJoined) {
  // Chunks of 5 and 6 bytes must join to the 11 bytes of "hello world", without the extension, the
  // size lines or the trailer.
  webtesting::TReadOutcome outcome = ReadRequest(Samples[3].Raw);
  ASSERT_EQ(TReadResult::Complete, outcome.Result);
  EXPECT_EQ("hello world", outcome.Request.Body);
}

TEST(RequestReader, AsksForContinueOnlyWhileTheBodyHasNotArrived) {
  const struct {
    const char* Framing;
    const char* Body;
  } rows[] = {
      {"Content-Length: 3", "abc"},
      {"Transfer-Encoding: chunked", "3\r\nabc\r\n0\r\n\r\n"},
  };
  for (const auto& row : rows) {
    TRequestReader reader;
    const std::string head = "POST /e HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n" +
                             std::string(row.Framing) + "\r\n\r\n";
    // Only the head is fed, so the body is still awaited and the reader asks for the interim
    // answer, with either kind of framing.
    ASSERT_EQ(TReadResult::SendContinue, reader.Feed(head)) << row.Framing;
    EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\n", reader.ContinueText());
    // Once sent, the interim answer is not asked for again while the body is awaited.
    EXPECT_EQ(TReadResult::NeedMore, reader.ContinueSent()) << row.Framing;
    EXPECT_EQ(TReadResult::Complete, reader.Feed(row.Body)) << row.Framing;
    EXPECT_EQ("abc", reader.Request().Body) << row.Framing;

    // Here head and body come in one piece. The body is already there, so asking the client to go
    // on would be pointless and none is counted.
    webtesting::TReadOutcome early = ReadRequest(head + row.Body);
    EXPECT_EQ(TReadResult::Complete, early.Result) << row.Framing;
    EXPECT_EQ(0, early.ContinuesSent) << row.Framing;
  }
}

TEST(RequestReader, ProbesForABodyWithoutLength) {
  TRequestReader reader;
  ASSERT_EQ(TReadResult::ProbeBody, reader.Feed("GET / HTTP/1.0\r\n\r\n"));
  // A byte after a head that declares no length means a body whose end cannot be known, so the
  // verdict is LengthRequired; silence instead means that there is none.
  EXPECT_EQ(TReadResult::LengthRequired, reader.Feed("x"));

  TRequestReader idle;
  ASSERT_EQ(TReadResult::ProbeBody, idle.Feed("GET / HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(TReadResult::Complete, idle.InputIdle());
  EXPECT_FALSE(idle.Request().HasBody);
}

TEST(RequestReader, VerdictsOnHostileInput) {
  // Builds count distinct short header lines, so that the table can sit exactly on either side of
  // the limit: 1025 lines pass and 1026 close.
  auto headers = [](int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
      text += "X-H" + std::to_string(i) + ": v\r\n";
    return text;
  };
  // One byte over the 16384 that a line may hold. The longest accepted line is built to match:
  // "GET /" and " HTTP/1.0" take 14 bytes, so 16384 - 14 letters fill it exactly, line end not
  // counted.
  const std::string longLine(16385, 'a');
  // Close is expected where the connection is to end without an answer, while BadRequest,
  // LengthRequired and ExpectationFailed each name an error. NeedMore for the truncated body shows
  // that missing bytes are no verdict.
  struct {
    const char* Name;
    std::string Raw;
    TReadResult Expected;
  } cases[] = {
      {"NoBlankInRequestLine", "GET\r\n\r\n", TReadResult::Close},
      {"EmptyRequestLine", "\r\nGET / HTTP/1.0\r\n\r\n", TReadResult::Close},
      {"RequestLineTooLong", "GET /" + longLine + " HTTP/1.0\r\n\r\n", TReadResult::Close},
      {"UnendedLineTooLong", "GET /" + longLine, TReadResult::Close},
      {"HeaderLineTooLong", "GET / HTTP/1.0\r\nX: " + longLine + "\r\n\r\n", TReadResult::Close},
      {"LongestLineAccepted", "GET /" + std::string(16384 - 14, 'a') + " HTTP/1.0\r\n\r\n",
       TReadResult::Complete},
      {"TooManyHeaderLines", "GET / HTTP/1.0\r\n" + headers(1026) + "\r\n", TReadResult::Close},
      {"MostHeaderLinesAccepted", "GET / HTTP/1.0\r\n" + headers(1025) + "\r\n",
       TReadResult::Complete},
      {"Http11WithoutHost", "GET / HTTP/1.1\r\n\r\n", TReadResult::BadRequest},
      {"Http11WithEmptyHost", "GET / HTTP/1.1\r\nHost: \r\n\r\n", TReadResult::BadRequest},
      {"Http2WithoutHost", "GET / HTTP/2.0\r\n\r\n", TReadResult::BadRequest},
      {"Http10WithoutHost", "GET / HTTP/1.0\r\n\r\n", TReadResult::Complete},
      {"UnknownExpectation", "GET / HTTP/1.1\r\nHost: h\r\nExpect: magic\r\n\r\n",
       TReadResult::ExpectationFailed},
      {"ExpectationIgnoredBefore11", "GET / HTTP/1.0\r\nExpect: magic\r\n\r\n",
       TReadResult::Complete},
      {"UnknownTransferCoding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
       TReadResult::BadRequest},
      {"IdentityCodingUsesLength",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Identity\r\nContent-Length: 1\r\n\r\nx",
       TReadResult::Complete},
      {"BodyWithoutLength", "POST / HTTP/1.1\r\nHost: h\r\n\r\nabc", TReadResult::LengthRequired},
      {"NegativeLength", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -3\r\n\r\nabc",
       TReadResult::LengthRequired},
      {"OverlongLength",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999999\r\n\r\nabc",
       TReadResult::LengthRequired},
      {"ChunkSizeNotHex", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       TReadResult::Close},
      {"ChunkSizeEmpty", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n\r\n",
       TReadResult::Close},
      {"ChunkSizeOverflows",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\n",
       TReadResult::Close},
      {"AuthorizationNotBasic", "GET / HTTP/1.0\r\nAuthorization: Bearer abc\r\n\r\n",
       TReadResult::Close},
      {"TruncatedBody", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc",
       TReadResult::NeedMore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Expected, ReadRequest(c.Raw).Result);
    // Pieces of 7 bytes cut lines and line ends at odd places, so a verdict must not depend on a
    // line arriving whole.
    EXPECT_EQ(c.Expected, ReadRequest(c.Raw, 7).Result) << "fed in pieces";
  }
}

TEST(RequestReader, DeclaredSizesAreNotReservedUpFront) {
  for (std::string head :
       {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 900000000000000\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffff\r\n"}) {
    TRequestReader reader;
    // The declared size is far beyond what arrives. The reader must go on waiting with just the 3
    // bytes it got.
    EXPECT_EQ(TReadResult::NeedMore, reader.Feed(head + "abc"));
    EXPECT_EQ("abc", reader.Request().Body);
    // A buffer sized from the header or the chunk line would show up here, letting a few bytes of
    // input claim huge amounts of memory.
    EXPECT_LT(reader.Request().Body.capacity(), 4096u);
  }
}

TEST(RequestReader, MethodOverrideReplacesMethod) {
  auto outcome = ReadRequest("POST / HTTP/1.0\r\nX-HTTP-Method-Override: delete\r\n"
                             "Content-Length: 0\r\n\r\n");
  // The override is put in upper case like a method from the request line; an empty override, as
  // below, leaves the request's own method.
  EXPECT_EQ("DELETE", outcome.Request.Method);
  auto empty = ReadRequest("post / HTTP/1.0\r\nX-HTTP-Method-Override:\r\n\r\n");
  EXPECT_EQ("POST", empty.Request.Method);
}

TEST(RequestReader, FormBodyIsDecodedInItsCharset) {
  std::string head = "POST / HTTP/1.0\r\nContent-Length: 4\r\nContent-Type: ";
  // The four bytes declared are those on the wire. Decoding makes E9 two bytes, so Body ends up 5
  // bytes long and may exceed Content-Length.
  auto latin = ReadRequest(head + "application/x-www-form-urlencoded\r\n\r\na=\xE9!");
  EXPECT_TRUE(latin.Request.IsFormBody);
  EXPECT_EQ("a=\xC3\xA9!", latin.Request.Body) << "one character per byte";
  auto utf8 =
      ReadRequest(head + "Application/X-WWW-Form-Urlencoded; charset=UTF-8\r\n\r\na=\xC3\xA9");
  EXPECT_EQ("a=\xC3\xA9", utf8.Request.Body);
  auto other = ReadRequest(head + "text/plain\r\n\r\na=\xE9!");
  EXPECT_FALSE(other.Request.IsFormBody);
  EXPECT_EQ("a=\xE9!", other.Request.Body) << "other bodies keep their bytes";
}

TEST(RequestReader, BasicCredentialsAreKept) {
  // "user:pa:ss"
  auto outcome = ReadRequest("GET / HTTP/1.0\r\nAuthorization: basic dXNlcjpwYTpzcw==\r\n\r\n");
  ASSERT_EQ(TReadResult::Complete, outcome.Result);
  EXPECT_EQ("user", outcome.Request.AuthUserName);
  // Only the first colon separates name from password; later ones belong to the password.
  EXPECT_EQ("pa:ss", outcome.Request.AuthPassword);
}

TEST(RequestReader, BodiesPastTheLimitAreRefusedBeforeTheyAreRead) {
  TReaderSettings settings;
  // The limit is on body bytes, not on the whole input: 10 pass and 11 are refused. For chunks the
  // sum counts, so 5 and then a chunk of 6 is refused at the second size line, before its data.
  settings.MaxBody = 10;
  const std::string post = "POST / HTTP/1.1\r\nHost: h\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* Name;
    std::string Raw;
    TReadResult Expected;
  } cases[] = {
      {"length at the limit", post + "Content-Length: 10\r\n\r\n0123456789", TReadResult::Complete},
      {"length past the limit", post + "Content-Length: 11\r\n\r\n", TReadResult::EntityTooLarge},
      {"past the limit, asking to continue",
       post + "Content-Length: 11\r\nExpect: 100-continue\r\n\r\n", TReadResult::EntityTooLarge},
      {"chunks up to the limit", chunked + "5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n",
       TReadResult::Complete},
      {"a chunk growing past it", chunked + "5\r\n01234\r\n6\r\n", TReadResult::EntityTooLarge},
      {"a chunk size past any limit", chunked + "ffffffffffffffff\r\n", TReadResult::EntityTooLarge},
      {"a length without body bytes", post + "Content-Length: 0\r\n\r\n", TReadResult::Complete},
  };
  for (const auto& c : cases) {
    // Runs each case once in a single piece and once byte by byte; both must give the same
    // verdict.
    for (size_t pieceSize : {c.Raw.size(), size_t{1}}) {
      TRequestReader reader(settings);
      TReadResult result = TReadResult::NeedMore;
      int continues = 0;
      // Stops at the first result other than NeedMore, so a refusal has to come from what was fed
      // up to then.
      for (size_t pos = 0; pos < c.Raw.size() && result == TReadResult::NeedMore;
           pos += pieceSize) {
        result = reader.Feed(std::string_view(c.Raw).substr(pos, pieceSize));
        for (; result == TReadResult::SendContinue; ++continues)
          result = reader.ContinueSent();
      }
      EXPECT_EQ(c.Expected, result) << c.Name << ", pieces of " << pieceSize;
      EXPECT_EQ(continues, 0) << c.Name << ": a refused body is never asked for";
      EXPECT_LE(reader.Request().Body.size(), 10u) << c.Name;
    }
  }
}

TEST(RequestReader, OnlySchemesTheHandlerTakesKeepTheConnection) {
  TReaderSettings settings;
  // Without this setting a Bearer header closes the connection, as the AuthorizationNotBasic case
  // shows. The whole scheme word must match, so "Bear" does not pass for "Bearer".
  settings.AuthSchemes = {"Bearer"};
  const struct {
    const char* authorization;
    TReadResult result;
  } cases[] = {
      {"Bearer abc.def", TReadResult::Complete},
      {"bearer abc", TReadResult::Complete}, // schemes ignore letter case
      {"Negotiate abc", TReadResult::Close},
      {"Bear abc", TReadResult::Close},
  };
  for (const auto& c : cases) {
    TRequestReader reader(settings);
    TReadResult result = reader.Feed(std::string("GET / HTTP/1.0\r\nAuthorization: ") +
                                     c.authorization + "\r\n\r\n");
    // The request declares no length, so the accepted schemes first lead to a probe, while the
    // refused ones are to end in Close.
    if (result == TReadResult::ProbeBody)
      result = reader.InputIdle();
    EXPECT_EQ(c.result, result) << c.authorization;
    if (result == TReadResult::Complete) {
      EXPECT_EQ("", reader.Request().AuthUserName) << "a token names no Basic user";
    }
  }
}
