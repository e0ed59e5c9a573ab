/*
 * Checks how raw request text becomes the values a handler reads, and how HTTP dates are read and
 * written. Each request test feeds literal bytes through MakeRequest and then queries the
 * resulting object, so the expectations cover parsing and decoding together. Path decoding is
 * lenient and repairs or drops bad input, while decoding fields and reading date headers raise
 * EWebError. Those errors appear when the accessor is called, not when the request is built.
 */
#include "hosting/WebRequest.h"

#include <gtest/gtest.h>

#include "hosting/HttpDate.h"
#include "hosting/UrlCoding.h"
#include "support/WebTesting.h"

using namespace hosting;
using webtesting::MakeRequest;

// The Host header comes first, then the authority of an absolute URL, then an empty host. A
// missing or empty port gives the local port passed to MakeRequest, here 8080, while a port that
// is not a number gives -1. Colons inside the brackets of an IPv6 host do not start a port.
TEST(WebRequest, HostAndServerPortComeFromTheHostText) {
  struct {
    const char* Name;
    std::string Raw;
    std::string Host;
    int64_t Port;
  } cases[] = {
      {"HostWithPort", "GET / HTTP/1.1\r\nHost: 127.0.0.1:81\r\n\r\n", "127.0.0.1", 81},
      {"HostAlone", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "127.0.0.1", 8080},
      {"PortNotANumber", "GET / HTTP/1.1\r\nHost: 127.0.0.1:abc\r\n\r\n", "127.0.0.1", -1},
      {"EmptyPort", "GET / HTTP/1.1\r\nHost: h:\r\n\r\n", "h", 8080},
      {"NoHostAtAll", "GET / HTTP/1.0\r\n\r\n", "", 8080},
      {"AbsoluteUrlWhenHostEmpty", "GET http://u.example:9/p HTTP/1.0\r\n\r\n", "u.example", 9},
      {"HostHeaderBeatsUrl", "GET http://u.example:9/p HTTP/1.1\r\nHost: h:7\r\n\r\n", "h", 7},
      {"BracketedIPv6", "GET / HTTP/1.1\r\nHost: [::1]:81\r\n\r\n", "[::1]", 81},
      {"BracketedIPv6NoPort", "GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n", "[::1]", 8080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TWebRequest request = MakeRequest(c.Raw, "127.0.0.1", 8080);
    EXPECT_EQ(c.Host, request.Host());
    EXPECT_EQ(c.Port, request.ServerPort());
  }
}

// The target is split into path and query at the first question mark, and only the path is
// decoded. The raw path keeps escapes, backslashes, the fragment and even the scheme and host of
// an absolute URL.
TEST(WebRequest, TargetIsSplitAndThePathDecoded) {
  // Bad escapes vanish rather than fail: in "/x%zzy" the three characters "%zz" go and "/xy"
  // remains. An escaped byte that is not valid UTF-8 becomes U+FFFD, as does a lone surrogate, but
  // an unescaped byte such as E9 is read as Latin-1. A plus sign stays a plus in a path, unlike in
  // query fields.
  struct {
    const char* Name;
    std::string Target;
    std::string Path;
    std::string RawPath;
    std::string Query;
  } cases[] = {
      {"EscapedBlank", "/a%20b?x=1", "/a b", "/a%20b", "x=1"},
      {"Backslash", "/a\\b", "/a/b", "/a\\b", ""},
      {"InvalidEscapeDropped", "/x%zzy", "/xy", "/x%zzy", ""},
      {"TruncatedEscapeDropped", "/x%4", "/x", "/x%4", ""},
      {"PlusStays", "/a+b", "/a+b", "/a+b", ""},
      {"Utf8Bytes", "/%C3%A9t%C3%A9", "/\xC3\xA9t\xC3\xA9", "/%C3%A9t%C3%A9", ""},
      {"Utf16Unit", "/%u00E9", "/\xC3\xA9", "/%u00E9", ""},
      {"SurrogatePair", "/%uD83D%uDE00", "/\xF0\x9F\x98\x80", "/%uD83D%uDE00", ""},
      {"LoneSurrogate", "/%uD83Dx", "/\xEF\xBF\xBDx", "/%uD83Dx", ""},
      {"InvalidUtf8Replaced", "/%FF", "/\xEF\xBF\xBD", "/%FF", ""},
      {"FragmentDropped", "/a#b\\c", "/a", "/a#b\\c", ""},
      {"SecondQuestionMarkInQuery", "/a?b?c", "/a", "/a", "b?c"},
      {"AbsoluteUrl", "http://h:81/p%20q?z", "/p q", "http://h:81/p%20q", "z"},
      {"AbsoluteUrlWithoutPath", "https://h", "/", "https://h", ""},
      {"Asterisk", "*", "*", "*", ""},
      {"EscapedSlashKept", "/a%2Fb", "/a/b", "/a%2Fb", ""},
      {"PlainPath", "/ds/rest/C/M/abc?x", "/ds/rest/C/M/abc", "/ds/rest/C/M/abc", "x"},
      {"RawUtf8Bytes", "/caf\xC3\xA9", "/caf\xC3\xA9", "/caf\xC3\xA9", ""},
      {"RawLatin1Byte", "/caf\xE9", "/caf\xC3\xA9", "/caf\xC3\xA9", ""},
      {"SchemeLikeSegment", "/a://b", "/a://b", "/a://b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TWebRequest request = MakeRequest("GET " + c.Target + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(c.Path, request.PathInfo());
    // Both path accessors must agree on the decoded form.
    EXPECT_EQ(c.Path, request.InternalPathInfo());
    EXPECT_EQ(c.RawPath, request.RawPathInfo());
    EXPECT_EQ(c.Query, request.Query());
  }
}

TEST(WebRequest, ContentIsBodyFormTextOrQuery) {
  // A GET has no body, so its content is the query text and the length counts that text: "a=1&b=2"
  // is 7.
  TWebRequest get = MakeRequest("GET /p?a=1&b=2 HTTP/1.0\r\n\r\n");
  EXPECT_EQ("a=1&b=2", get.Content());
  EXPECT_EQ(7, get.ContentLength());

  // The body is cut off in the middle of its JSON on purpose: content is handed over as text and
  // is not parsed.
  TWebRequest post = MakeRequest("POST /p?q HTTP/1.0\r\nContent-Length: 5\r\n\r\n{\"a\":");
  EXPECT_EQ("{\"a\":", post.Content());
  EXPECT_EQ(5, post.ContentLength());
  // ReadString and ReadClient share one read position, which Content() leaves alone. Two of the
  // five bytes go here, so the next read returns the remaining three and the one after it returns
  // zero.
  EXPECT_EQ("{\"", post.ReadString(2));
  char buffer[8];
  EXPECT_EQ(3u, post.ReadClient(buffer, sizeof buffer));
  EXPECT_EQ(0u, post.ReadClient(buffer, sizeof buffer));

  // An empty POST body stays empty and does not fall back to the query, which can still be read
  // through QueryFields.
  TWebRequest empty = MakeRequest("POST /p?q=1 HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ("", empty.Content());
  EXPECT_TRUE(empty.ContentFields().Empty());
  EXPECT_EQ(1u, empty.QueryFields().Count());

  TWebRequest latin = MakeRequest("POST / HTTP/1.0\r\nContent-Length: 1\r\n\r\n\xE9");
  EXPECT_EQ("\xC3\xA9", latin.Content()) << "bytes that are not UTF-8 read one per character";
}

TEST(WebRequest, FieldsAreSplitAndDecoded) {
  // The query yields five fields: the empty piece between the two ampersands is dropped, and the
  // ampersand inside the quotes does not split. In values a plus becomes a blank, "%%" becomes one
  // percent sign, and only the first equals sign separates name from value.
  TWebRequest request = MakeRequest("POST /?a=1+2&b=%41%%&&c&d=\"x&y\"&e=f=g HTTP/1.0\r\n"
                                    "Content-Length: 9\r\n\r\nk=v%20w&z");
  const TStrings& query = request.QueryFields();
  ASSERT_EQ(5u, query.Count());
  // Names are looked up without regard to case: the field was sent as "a".
  EXPECT_EQ("1 2", query.Values("A"));
  EXPECT_EQ("A%", query.Values("b"));
  // A field without an equals sign is still kept, and HasEquals tells it apart from one with an
  // empty value.
  EXPECT_FALSE(query[2].HasEquals);
  EXPECT_EQ("c", query[2].Text);
  EXPECT_EQ("\"x&y\"", query.Values("d"));
  EXPECT_EQ("f=g", query.Values("e"));
  // Comparing addresses shows that the second call returns the same list, so references handed out
  // earlier stay usable.
  EXPECT_EQ(&query, &request.QueryFields()) << "built once";

  const TStrings& content = request.ContentFields();
  ASSERT_EQ(2u, content.Count());
  EXPECT_EQ("v w", content.Values("k"));
}

TEST(WebRequest, FieldDecodingErrorsCarryTheirTexts) {
  // Positions count from zero and include the name and the equals sign: in "ab=%zz" the percent
  // sign is at 3.
  struct {
    const char* Query;
    const char* Message;
  } cases[] = {
      {"a=%", "Error decoding URL style (%XX) encoded string at position 2"},
      {"a=1%4", "Error decoding URL style (%XX) encoded string at position 3"},
      {"ab=%zz", "Invalid URL encoded character (%zz) at position 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Query);
    TWebRequest request = MakeRequest(std::string("GET /?") + c.Query + " HTTP/1.0\r\n\r\n");
    try {
      request.QueryFields();
      ADD_FAILURE() << "no error raised";
    } catch (const EWebError& error) {
      EXPECT_STREQ(c.Message, error.what());
    }
    // A GET takes its content from the query, so the same bad escape fails here too, even after
    // the first accessor has already thrown.
    EXPECT_THROW(request.ContentFields(), EWebError) << "content is the query here";
  }
}

TEST(WebRequest, CookiesComeFromBothHeaders) {
  // Three header lines, one of them Cookie2, merge into a single list of four cookies.
  TWebRequest request = MakeRequest("GET / HTTP/1.0\r\nCookie: a=1; b=2\r\nCookie2: c=3\r\n"
                                    "Cookie: d=4\r\n\r\n");
  const TStrings& cookies = request.CookieFields();
  ASSERT_EQ(4u, cookies.Count());
  EXPECT_EQ("2", cookies.Values("b"));
  EXPECT_EQ("3", cookies.Values("c"));
  EXPECT_EQ("4", cookies.Values("d"));
  // Cookie() stays empty even though cookie headers were sent; cookies are reached through
  // CookieFields.
  EXPECT_EQ("", request.Cookie());
}

TEST(WebRequest, HeaderFieldsAndMethod) {
  TWebRequest request =
      MakeRequest("POST /x HTTP/1.1\r\nHost: h\r\nX-HTTP-Method-Override: delete\r\nAccept: a/b\r\n"
                  "Content-Type: application/json; charset=utf-8; v=1\r\nCONTENT_VERSION: 3\r\n"
                  "User-Agent: ua\r\nContent-Length: 0\r\n\r\n",
                  "0:0:0:0:0:0:0:1");
  // The override header replaces the POST of the request line and is put into upper case. DELETE
  // has no type of its own, so MethodType reports mtAny.
  EXPECT_EQ("DELETE", request.Method());
  EXPECT_EQ(TMethodType::mtAny, request.MethodType());
  EXPECT_EQ("a/b", request.Accept());
  // The charset parameter is taken out of the content type, while other parameters stay.
  EXPECT_EQ("application/json; v=1", request.ContentType());
  EXPECT_EQ("3", request.ContentVersion());
  EXPECT_EQ("ua", request.UserAgent());
  EXPECT_EQ("0:0:0:0:0:0:0:1", request.RemoteAddr());
  EXPECT_EQ("0:0:0:0:0:0:0:1", request.RemoteIP());
  // These accessors give an empty string here, although the request does have a path.
  EXPECT_EQ("", request.URL());
  EXPECT_EQ("", request.ScriptName());
  EXPECT_EQ("", request.InternalScriptName());
  EXPECT_EQ("", request.From());
  // A missing date header gives NoDate instead of raising an error.
  EXPECT_EQ(NoDate, request.Date());
}

// No case folding happens here, so "Get" is not recognised as GET and falls into mtAny with the
// methods that have no type.
TEST(WebRequest, MethodTypeIsExactCase) {
  EXPECT_EQ(TMethodType::mtGet, MethodTypeOf("GET"));
  EXPECT_EQ(TMethodType::mtPut, MethodTypeOf("PUT"));
  EXPECT_EQ(TMethodType::mtPost, MethodTypeOf("POST"));
  EXPECT_EQ(TMethodType::mtHead, MethodTypeOf("HEAD"));
  EXPECT_EQ(TMethodType::mtAny, MethodTypeOf("Get"));
  EXPECT_EQ(TMethodType::mtAny, MethodTypeOf("DELETE"));
}

TEST(HttpDate, ReadsTheThreeFormsAsWritten) {
  const TDateTime expected = EncodeDateTime(1994, 11, 6, 8, 49, 37);
  // Date values are whole seconds since the start of 1970, which lets the tests compare them with
  // plain integers.
  EXPECT_EQ(784111777, expected);
  // The zone is not applied: "+0200" gives the same value as "GMT". Names of days and months match
  // in any letter case.
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994", "sun, 06 nov 1994 08:49:37 +0200"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(expected, ParseHttpDate(text));
  }
  // Two-digit years are placed in a century: 94 above means 1994 and 20 here means 2020.
  EXPECT_EQ(EncodeDateTime(2020, 1, 2, 0, 0, 0), ParseHttpDate("Thursday, 02-Jan-20 00:00:00 GMT"));
  EXPECT_EQ(NoDate, ParseHttpDate(""));
}

TEST(HttpDate, UnreadableDatesRaiseInTheReader) {
  // A wrong day or month name is quoted alone, whereas a bad number or a missing part, such as the
  // seconds, quotes the whole text.
  struct {
    const char* Text;
    const char* Message;
  } cases[] = {
      {"Xyz, 06 Nov 1994 08:49:37 GMT", "Xyz is not a valid day"},
      {"Sun, 06 Foo 1994 08:49:37 GMT", "Foo is not a valid month"},
      {"Sun, 06 Nov 1994 08:49 GMT", "'Sun, 06 Nov 1994 08:49 GMT' is not a valid date"},
      {"Sun, 32 Nov 1994 08:49:37 GMT", "'Sun, 32 Nov 1994 08:49:37 GMT' is not a valid date"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    // Building the request sits outside the try block, because a bad date must not stop the
    // request from being accepted; only reading the header raises.
    TWebRequest request =
        MakeRequest(std::string("GET / HTTP/1.0\r\nIf-Modified-Since: ") + c.Text + "\r\n\r\n");
    try {
      request.IfModifiedSince();
      ADD_FAILURE() << "no error raised";
    } catch (const EWebError& error) {
      EXPECT_STREQ(c.Message, error.what());
    }
  }
}

TEST(HttpDate, WritesTheWireForm) {
  // The weekday is worked out from the number of seconds, as the caller passes nothing else.
  EXPECT_EQ("Sun, 06 Nov 1994 08:49:37 GMT", FormatHttpDate(784111777));
  EXPECT_EQ("Thu, 01 Jan 1970 00:00:01 GMT", FormatHttpDate(1));
  EXPECT_EQ("Tue, 29 Feb 2000 23:59:59 GMT",
            FormatHttpDate(EncodeDateTime(2000, 2, 29, 23, 59, 59)));
  // Years keep four digits at least; times before 1970 count back.
  EXPECT_EQ("Thu, 01 Mar 0812 07:05:09 GMT", FormatHttpDate(EncodeDateTime(812, 3, 1, 7, 5, 9)));
  EXPECT_EQ("Sat, 01 Jan 10000 00:00:00 GMT", FormatHttpDate(EncodeDateTime(10000, 1, 1, 0, 0, 0)));
  // One second before 1970 must borrow across the day, month and year, which division rounding
  // toward zero would get wrong.
  EXPECT_EQ("Wed, 31 Dec 1969 23:59:59 GMT", FormatHttpDate(-1));
}
