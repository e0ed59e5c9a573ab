/*
 * Checks how a response's state turns into the bytes sent to the client, and the file stream that
 * can serve as a source of content. Most tests set up a TExchange, change the response, and let
 * the recording sink finish it, which returns everything written. Sending can happen early through
 * SendResponse or be left to the end of the request, and either way there is one reply. The writer
 * has the last word on the content length, the character encoding and the cleaning of header text,
 * whatever the handler stored.
 */
#include "hosting/WebResponse.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "hosting/HttpDate.h"
#include "hosting/ResponseWriter.h"
#include "support/WebTesting.h"

using namespace hosting;
using webtesting::MakeRequest;
using webtesting::TRecordingSink;

namespace {

// Members are built in the order they are declared and destroyed in reverse. Response must
// therefore stay last, since it is given both the request and the address of the sink.
struct TExchange {
  TWebRequest Request = MakeRequest("GET /p HTTP/1.0\r\n\r\n");
  TRecordingSink Sink;
  TWebResponse Response{Request, &Sink};
};

} // namespace

TEST(WebResponse, StartsAsAnEmptyOkPage) {
  TExchange x;
  EXPECT_EQ(200, x.Response.StatusCode());
  EXPECT_EQ("OK", x.Response.ReasonString());
  EXPECT_EQ("text/html", x.Response.ContentType());
  EXPECT_EQ("ISO-8859-1", x.Response.Charset());
  // The version reported to handlers is HTTP/1.0, although the status line written below says
  // HTTP/1.1.
  EXPECT_EQ("HTTP/1.0", x.Response.Version());
  EXPECT_FALSE(x.Response.Sent());
  EXPECT_EQ(
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=ISO-8859-1\r\n"
      "Content-Length: 0\r\n\r\n",
      x.Sink.Finish(x.Response));
}

TEST(WebResponse, StatusCodeSetsTheReason) {
  // These reason texts are compared exactly, including wording that differs from the usual
  // phrases. A code outside the table, such as 418, gets a fixed fallback text.
  struct {
    int Code;
    const char* Reason;
  } cases[] = {{100, "Continue"},
               {203, "Non-authoritative Information"},
               {302, "Moved Temporarily"},
               {404, "Not Found"},
               {405, "Method not allowed"},
               {413, "Request Entity Too Long"},
               {414, "Request-URI Too Long. 256 Chars max"},
               {504, "Gateway timeout"},
               {505, "HTTP version not supported"},
               {418, "Unknown Response Code"}};
  TExchange x;
  for (const auto& c : cases) {
    x.Response.SetStatusCode(c.Code);
    EXPECT_EQ(c.Reason, x.Response.ReasonString()) << c.Code;
  }
  // The order matters: setting the code overwrites the reason, so a custom reason has to be set
  // afterwards.
  x.Response.SetStatusCode(404);
  x.Response.SetReasonString("Nothing here");
  EXPECT_EQ("Nothing here", x.Response.ReasonString());
}

TEST(WebResponse, ContentTypeCarriesTheCharset) {
  // The charset is stored apart from the type. A text type without a charset resets it to
  // ISO-8859-1, while a non-text type leaves the earlier one in place, so the result depends on
  // the order of the calls.
  struct {
    const char* Name;
    std::vector<std::string> Values; // set in order
    std::string Type;
    std::string Charset;
  } cases[] = {
      {"NonTextKeepsCharset", {"image/x-png"}, "image/x-png", "ISO-8859-1"},
      {"CharsetTakenOff", {"text/css; charset=utf-8"}, "text/css", "utf-8"},
      {"NonTextKeepsEarlierCharset",
       {"text/css; charset=utf-8", "application/json"},
       "application/json",
       "utf-8"},
      {"TextResetsCharset",
       {"application/json; charset=utf-8", "text/plain"},
       "text/plain",
       "ISO-8859-1"},
      {"QuotedCharsetAndOtherParameters",
       {"text/plain;charset=\"UTF-8\"; format=flowed"},
       "text/plain; format=flowed",
       "UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TExchange x;
    // Values are applied one after another to the same response, because the carry-over between
    // calls is what is being checked.
    for (const std::string& value : c.Values)
      x.Response.SetContentType(value);
    EXPECT_EQ(c.Type, x.Response.ContentType());
    EXPECT_EQ(c.Charset, x.Response.Charset());
  }
}

TEST(WebResponse, CustomHeadersReplaceAndRemove) {
  TExchange x;
  x.Response.SetCustomHeader("Pragma", "a");
  x.Response.SetCustomHeader("X-Two", "b");
  // Names match without regard to case, so this replaces the first header instead of adding a
  // third.
  x.Response.SetCustomHeader("pragma", "c");
  ASSERT_EQ(2u, x.Response.CustomHeaders().Count());
  EXPECT_EQ("c", x.Response.CustomHeaders().Values("Pragma"));
  EXPECT_EQ("Pragma", x.Response.CustomHeaders()[0].Name) << "keeps its place and name";
  EXPECT_EQ("Pragma=c", x.Response.CustomHeaders()[0].Text) << "and reads whole as it now is";
  // An empty value removes the header, so a custom header cannot be sent with an empty value this
  // way.
  x.Response.SetCustomHeader("PRAGMA", "");
  ASSERT_EQ(1u, x.Response.CustomHeaders().Count());
  EXPECT_EQ("X-Two", x.Response.CustomHeaders()[0].Name);
}

// The whole reply is compared as one string, so any change in header order fails. Custom headers
// go between Expires and Server, in the order they were added.
TEST(ResponseWriter, HeadersComeInWireOrder) {
  TExchange x;
  TWebResponse& r = x.Response;
  r.SetStatusCode(201);
  r.SetContentType("application/json; charset=utf-8");
  r.SetContent("{}");
  r.ContentVersion = "2";
  r.ContentEncoding = "identity";
  r.Date = 784111777;
  r.Expires = 784111778;
  r.LastModified = 784111779;
  r.Server = "srv";
  r.Location = "/there";
  r.Cookies = {"a=1"};
  // With status 201 neither this field nor Allow reaches the wire, as the expected text shows.
  r.WWWAuthenticate = "not sent";
  r.Allow = "not sent";
  r.SetCustomHeader("Pragma", "dssession=1.2.3");
  r.SetCustomHeader("X-B", "b");
  // The stored length is overruled by the real size of the body: "{}" is sent with a length of 2,
  // not 999.
  r.SetContentLength(999);
  EXPECT_EQ("HTTP/1.1 201 Created\r\n"
            "Connection: close\r\n"
            "Content-Version: 2\r\n"
            "Content-Encoding: identity\r\n"
            "Content-Type: application/json; charset=utf-8\r\n"
            "Content-Length: 2\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Expires: Sun, 06 Nov 1994 08:49:38 GMT\r\n"
            "Pragma: dssession=1.2.3\r\n"
            "X-B: b\r\n"
            "Server: srv\r\n"
            "Location: /there\r\n"
            "Last-Modified: Sun, 06 Nov 1994 08:49:39 GMT\r\n"
            "Set-Cookie: a=1\r\n"
            "\r\n{}",
            x.Sink.Finish(r));
}

TEST(ResponseWriter, BodyTextIsEncodedInTheCharset) {
  // Content is held as UTF-8 and converted on sending. A character the charset lacks becomes a
  // question mark: the euro sign does so in Latin-1 but is byte 80 in windows-1252. A charset
  // parameter without a name encodes as Latin-1 does. The strings with an embedded zero byte need
  // an explicit length, or they would end there.
  struct {
    const char* Name;
    const char* ContentType;
    std::string Text;
    std::string Bytes;
  } cases[] = {
      {"Latin1Default", nullptr, "caf\xC3\xA9 \xE2\x82\xAC", "caf\xE9 ?"},
      {"Utf8", "text/plain; charset=utf-8", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"NoCharsetName", "text/plain; charset=", "\xC3\xA9\xE2\x82\xAC", "\xE9?"},
      {"Windows1252", "text/plain; charset=windows-1252", "\xE2\x82\xAC\xC3\xA9", "\x80\xE9"},
      {"Ascii", "text/plain; charset=us-ascii", "a\xC3\xA9", "a?"},
      {"BrokenInternalText", nullptr, "a\xFF", "a?"},
      // ASCII, control characters included, is the same in every charset.
      {"AsciiLatin1", nullptr, std::string("a\x01\t\0b", 5), std::string("a\x01\t\0b", 5)},
      {"AsciiUtf8", "text/plain; charset=utf-8", "{\"a\":1}\r\n", "{\"a\":1}\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TExchange x;
    // A null type leaves the response at its default, text/html in ISO-8859-1.
    if (c.ContentType)
      x.Response.SetContentType(c.ContentType);
    x.Response.SetContent(c.Text);
    webtesting::TReply reply = webtesting::ParseReply(x.Sink.Finish(x.Response));
    EXPECT_EQ(c.Bytes, reply.Body);
    // The length must count bytes after conversion: the first case takes 9 bytes as UTF-8 but 6 on
    // the wire, and a client would wait for the missing 3.
    EXPECT_EQ(std::to_string(c.Bytes.size()), reply.Header("Content-Length"));
  }
}

TEST(ResponseWriter, LongCustomHeadersAreFolded) {
  std::string value;
  // The value comes to 10 x 14 + 2 x 15 + 3 = 173 characters, with a blank after each comma where
  // a fold can go.
  for (int i = 0; i < 12; ++i)
    value += "item" + std::to_string(i) + "=abcdef, ";
  value += "end";
  std::string line = FoldedHeaderLine("X-List", value);
  std::string unfolded;
  size_t start = 0, lines = 0;
  while (start < line.size()) {
    // The loop relies on every piece, the last one included, ending in CRLF.
    size_t end = line.find("\r\n", start);
    std::string part = line.substr(start, end - start);
    // The 8 is the length of "X-List: ", which only the first piece carries; the value itself gets
    // 78 characters per piece.
    EXPECT_LE(part.size(), 8u + 78u) << part;
    if (lines++ > 0) {
      EXPECT_EQ(' ', part[0]) << "continuation starts with a blank";
      EXPECT_NE(' ', part[1]);
    }
    // Only the line breaks are left out. The blank that opens a continuation is the value's own,
    // so joining the pieces restores the text exactly.
    unfolded += part;
    start = end + 2;
  }
  EXPECT_GT(lines, 1u);
  EXPECT_EQ("X-List: " + value, unfolded) << "unfolding gives the value back";

  // Folding needs a blank, so a value without one stays on a single line however long it is.
  EXPECT_EQ("X: " + std::string(100, 'a') + "\r\n", FoldedHeaderLine("X", std::string(100, 'a')))
      << "nowhere to fold";
  EXPECT_EQ("X: short, value\r\n", FoldedHeaderLine("X", "short, value"));
  // Measured once cleaned: 80 bytes of UTF-8 are 40 characters on the wire.
  std::string accents;
  for (int i = 0; i < 40; ++i)
    accents += "\xC3\xA9";
  EXPECT_EQ("X: " + std::string(40, '?') + "\r\n", FoldedHeaderLine("X", accents));
}

// Each CR and each LF turns into one blank, so a value cannot start a header line of its own or
// end the head early. That is why "v\r\n\r\nbody" comes out with four blanks.
TEST(ResponseWriter, NoLineBreakReachesTheHead) {
  TExchange x;
  x.Response.SetStatusCode(409);
  x.Response.SetReasonString("Bad\r\nSet-Cookie: evil=1");
  x.Response.SetCustomHeader("X-A", "v\r\n\r\nbody");
  x.Response.Location = "/a\nb";
  std::string bytes = x.Sink.Finish(x.Response);
  // Adding 2 keeps the CRLF of the last header line, so the searches below can include the line
  // end for any header.
  std::string head = bytes.substr(0, bytes.find("\r\n\r\n") + 2);
  EXPECT_EQ(std::string::npos, head.find("\r\nSet-Cookie")) << head;
  EXPECT_NE(std::string::npos, head.find("HTTP/1.1 409 Bad  Set-Cookie: evil=1\r\n"));
  EXPECT_NE(std::string::npos, head.find("X-A: v    body\r\n"));
  EXPECT_NE(std::string::npos, head.find("Location: /a b\r\n"));
}

TEST(ResponseWriter, HeadIsPrintableAscii) {
  // Control characters, tab and DEL become blanks, and each character beyond ASCII becomes a
  // question mark. Some literals are split because a hex escape swallows every hex digit after it:
  // "\x01b" would be read as one character.
  struct Row {
    const char* Text;
    const char* OnTheWire;
  } rows[] = {
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf? ? ?"}, // one "?" per character
      {"a\x01" "b\tc\x7f", "a b c "},
      {"\xc3(\xff\x80z", "?(??z"}, // broken sequences: one "?" per stray byte
      {"plain ~ text", "plain ~ text"},
      // Past a long clean start too, and right at the edges of printable ASCII.
      {"0123456789\x7f" "abcdefgh\x1f", "0123456789 abcdefgh "},
      {"~~~~~~~~ !!!!!!!! ~", "~~~~~~~~ !!!!!!!! ~"},
      {"abcdefghijklmnop\xc3\xa9", "abcdefghijklmnop?"},
  };
  for (const Row& row : rows) {
    TExchange x;
    // The same text goes through the reason and a custom header, since both must be cleaned alike.
    x.Response.SetStatusCode(409);
    x.Response.SetReasonString(row.Text);
    x.Response.SetCustomHeader("X-A", row.Text);
    std::string bytes = x.Sink.Finish(x.Response);
    std::string head = bytes.substr(0, bytes.find("\r\n\r\n") + 2);
    EXPECT_NE(std::string::npos, head.find("HTTP/1.1 409 " + std::string(row.OnTheWire) + "\r\n"))
        << head;
    EXPECT_NE(std::string::npos, head.find("X-A: " + std::string(row.OnTheWire) + "\r\n")) << head;
  }
}

TEST(ResponseWriter, RealmForcesUnauthorized) {
  TExchange x;
  // Setting a realm is enough: the writer changes the status from 200 to 401 and adds the
  // challenge header. As there is no content, it also supplies a small page and labels it utf-8.
  x.Response.Realm = "restdesk";
  EXPECT_EQ("HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n"
            "Content-Type: text/html; charset=utf-8\r\nContent-Length: 49\r\n"
            "WWW-Authenticate: Basic realm=\"restdesk\"\r\n\r\n"
            "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>",
            x.Sink.Finish(x.Response));

  TExchange withBody;
  withBody.Response.Realm = "r";
  // Content set by the handler is kept, and only the status and the challenge are forced.
  withBody.Response.SetContent("own");
  webtesting::TReply reply = webtesting::ParseReply(withBody.Sink.Finish(withBody.Response));
  EXPECT_EQ(401, reply.StatusCode);
  EXPECT_EQ("own", reply.Body);
}

TEST(WebResponse, SendResponseWritesOnce) {
  TExchange x;
  x.Response.SetContent("abc");
  x.Response.SendResponse();
  EXPECT_TRUE(x.Response.Sent());
  std::string first = x.Sink.Bytes();
  EXPECT_EQ("abc", webtesting::ParseReply(first).Body);
  // Once sent, the response can still be changed, but neither a second SendResponse nor the end of
  // the request writes anything more.
  x.Response.SetContent("changed");
  x.Response.SendResponse();
  EXPECT_EQ(first, x.Sink.Finish(x.Response)) << "the end of the request adds nothing";
}

TEST(WebResponse, RedirectIsWrittenWhenTheRequestEnds) {
  TExchange x;
  x.Response.SetCustomHeader("Pragma", "p");
  // The script name is empty, so the redirect goes to "/".
  x.Response.SendRedirect(x.Request.InternalScriptName() + "/");
  // A redirect counts as sent at once although nothing has been written yet. Code that checks
  // Sent() therefore stops here, while the sink stays empty until the request ends.
  EXPECT_TRUE(x.Response.Sent());
  EXPECT_EQ("", x.Sink.Bytes());
  EXPECT_EQ("HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\n"
            "Content-Type: text/html; charset=ISO-8859-1\r\nContent-Length: 0\r\n"
            "Pragma: p\r\nLocation: /\r\n\r\n",
            x.Sink.Finish(x.Response));
}

TEST(ResponseWriter, StreamIsWrittenWholeFromItsStart) {
  TExchange x;
  auto stream = std::make_unique<TStringStream>("0123456789");
  char skip[4];
  // Moving the stream forward first proves that the writer rewinds it: without that, the body
  // would be "456789" and the length would not match.
  stream->Read(skip, 4);
  // The response takes ownership of the stream, so the test must not touch it after this call.
  x.Response.SetContentStream(std::move(stream));
  x.Response.SetContentType("image/x-png");
  webtesting::TReply reply = webtesting::ParseReply(x.Sink.Finish(x.Response));
  EXPECT_EQ("0123456789", reply.Body);
  EXPECT_EQ("10", reply.Header("Content-Length"));
  // The charset is appended to non-text types as well, even for an image.
  EXPECT_EQ("image/x-png; charset=ISO-8859-1", reply.Header("Content-Type"));
}

TEST(ResponseWriter, HeadersOnlyAnswers) {
  // This answer is built from a status code alone, without a request or response object, yet has
  // the same head layout as an ordinary reply with an empty body.
  EXPECT_EQ("HTTP/1.1 411 Length Required\r\nConnection: close\r\n"
            "Content-Type: text/html; charset=ISO-8859-1\r\nContent-Length: 0\r\n\r\n",
            HeadersOnlyAnswer(411));
}

TEST(FileStream, ReadsFromTheOffsetAndReportsMissingFiles) {
  std::string path = ::testing::TempDir() + "/restdesk_stream.bin";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened for reading.
  std::ofstream(path, std::ios::binary) << "hello world";
  // Offset 6 skips "hello ", and Size() counts only what lies after the offset, so it is 5 rather
  // than 11.
  TFileStream stream(path, 6);
  EXPECT_EQ(5u, stream.Size());
  char buffer[16];
  size_t n = stream.Read(buffer, sizeof buffer);
  EXPECT_EQ("world", std::string(buffer, n));
  EXPECT_EQ(0u, stream.Read(buffer, sizeof buffer));
  // Rewinding goes back to the offset and not to the start of the file; otherwise the 16-byte
  // buffer would receive all 11 bytes.
  stream.Rewind();
  EXPECT_EQ(5u, stream.Read(buffer, sizeof buffer));
  std::remove(path.c_str());
  try {
    // The file has just been removed, so the constructor itself must raise; the error does not
    // wait for the first read.
    TFileStream missing(path);
    ADD_FAILURE() << "opened a missing file";
  } catch (const EWebError& error) {
    EXPECT_EQ("Cannot open file \"" + path + "\". No such file or directory",
              std::string(error.what()));
  }
}
