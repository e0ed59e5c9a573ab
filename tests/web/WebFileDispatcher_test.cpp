/*
 * Checks web::TWebFileDispatcher from three sides: the names it derives (ExtensionMap,
 * FileNameFor, RootPath), direct DispatchRequest calls, and whole requests sent through a
 * TWebModule2. Where a test needs the executable's directory, a TScratchDirectory is constructed
 * first, because the expected names are built from its path. Requests are TExchange objects
 * without a socket, so status, type and stream are read straight from the response. File times are
 * set by hand, which keeps the conditional-request and cache cases independent of the clock.
 */
#include "web/WebFileDispatcher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "WebTestSupport.h"
#include "app/Unit2.h"
#include "web/SmallFileCache.h"

namespace {

using web::TDirectoryAction;
using webtest::TExchange;
using webtest::TRequestDesc;

// Taken from a default TWebModule2::TSettings, so these tests run under the rules the module
// itself starts with. Tests that need other rules change single fields of this copy.
web::TWebFileDispatcher::TSettings ModuleSettings() {
  return web::TWebModule2::TSettings{}.WebFileDispatcher1;
}

// Only EWebError is turned into text; an exception of another type passes through and fails the
// test. The fixed answer for "nothing thrown" keeps that case apart from an error with an empty
// message.
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const hosting::EWebError& error) {
    return error.what();
  }
  return "(no error)";
}

// Reads from the stream's present position until Read returns 0 and does not rewind. A null stream
// and an empty one both give "", which is why TServed records HasStream separately.
std::string ReadAll(hosting::TStream* stream) {
  std::string data;
  if (!stream)
    return data;
  char buffer[4096];
  while (const size_t count = stream->Read(buffer, sizeof buffer))
    data.append(buffer, count);
  return data;
}

// The format ends in a literal GMT, so the time must be broken down with gmtime_r and not with
// local time. Day and month names follow the C locale, which is English unless setlocale is
// called.
std::string HttpDate(std::time_t time) {
  std::tm utc{};
  ::gmtime_r(&time, &utc);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return buffer;
}

// The pair holds access time, then modification time, both set alike. ASSERT_EQ leaves only this
// helper when it fails: the failure is recorded, but the calling test goes on.
void SetFileTime(const std::string& name, std::time_t seconds, long nanoseconds = 0) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
}

// ---- extension map

TEST(WebFileExtensions, MapIsLowerCasedWithDots) {
  // Each entry pairs a type with a semicolon-separated extension list. " CSS ; Less" is trimmed
  // and lower-cased to .css and .less. The second css entry names the same type once case is
  // ignored, so it is no conflict, and the empty item after "png;" adds nothing.
  web::TWebFileDispatcher dispatcher(
      {"D", ".", {{"Text/CSS", " CSS ; Less"}, {"text/css", "css"}, {"image/x-png", "png;"}}, {}});
  const std::map<std::string, std::string> expected{
      {".css", "text/css"}, {".less", "text/css"}, {".png", "image/x-png"}};
  EXPECT_EQ(dispatcher.ExtensionMap(), expected);
}

TEST(WebFileExtensions, ConflictingTypesFailAtFirstUse) {
  webtest::TScratchDirectory dir;
  web::TWebFileDispatcher dispatcher({"D",
                                      ".",
                                      {{"text/css", "css"}, {"text/plain", "txt;CSS"}},
                                      {{TDirectoryAction::dirInclude, "*"}}});
  // Building the dispatcher does not throw, although CSS is listed under two types. The POST is
  // declined without reporting the conflict; only the GET needs the map and raises the error.
  TExchange post({"POST", "/x.css"});
  web::TWebModule sender;
  EXPECT_FALSE(dispatcher.DispatchRequest(sender, post.Request, post.Response));
  TExchange get({"GET", "/x.css"});
  EXPECT_EQ(ErrorOf([&] { dispatcher.DispatchRequest(sender, get.Request, get.Response); }),
            "Duplicate mime types for extension: .css");
}

// ---- which paths are served, and from where

struct TPathCase {
  const char* Name;
  // A string_view, so that the NulByte row can hold a zero byte. Its length of 12 is 7 for
  // "/x.html", 1 for the zero and 4 for ".css"; built from a plain pointer it would end after 7.
  std::string_view Path;
  const char* File; // below the root; null: declined
};

// Paths are resolved before the directory rules judge them: "/css/../templates/x.css" counts as
// "/templates/x.css" and is declined, while "/css/./a/../x.css" becomes css/x.css. The templates
// exclusion holds at the root only, so sub/templates is served. Matching ignores case, yet the
// returned name keeps the case of the request.
const TPathCase PathCases[] = {
    {"StyleSheet", "/css/site.css", "css/site.css"},
    {"UpperCaseKeepsItsName", "/CSS/SITE.CSS", "CSS/SITE.CSS"},
    {"RootDirectory", "/site.css", "site.css"},
    {"Script", "/js/x.js", "js/x.js"},
    {"Image", "/img/x.png", "img/x.png"},
    {"DotSegmentsResolve", "/css/./a/../x.css", "css/x.css"},
    {"EmptySegmentsCollapse", "/css//x.css", "css/x.css"},
    {"SubTemplatesServed", "/sub/templates/x.css", "sub/templates/x.css"},
    {"HtmlNotServed", "/index.html", nullptr},
    {"IconNotServed", "/favicon.ico", nullptr},
    {"DirectoryNotServed", "/js/", nullptr},
    {"NoExtension", "/js", nullptr},
    {"DotInDirectoryOnly", "/a.css/x", nullptr},
    {"TemplatesExcluded", "/templates/x.css", nullptr},
    {"TemplatesExcludedAnyCase", "/Templates/x.js", nullptr},
    {"TemplatesSubdirectoryExcluded", "/templates/sub/x.css", nullptr},
    {"DotDotIntoTemplates", "/css/../templates/x.css", nullptr},
    {"DoubleSlashIntoTemplates", "//templates/x.css", nullptr},
    {"BackslashesIntoTemplates", "\\templates\\x.css", nullptr},
    {"AboveTheRoot", "/../x.css", nullptr},
    {"FarAboveTheRoot", "/css/../../x.css", nullptr},
    {"ParentAsLastSegment", "/x.css/..", nullptr},
    {"NulByte", std::string_view("/x.html\0.css", 12), nullptr},
};

class WebFilePath : public testing::TestWithParam<TPathCase> {};

TEST_P(WebFilePath, IsServedFromBelowTheRootOrDeclined) {
  const TPathCase& c = GetParam();
  // Stays empty on purpose of the table: FileNameFor answers from path and rules alone, so no row
  // needs its file to exist.
  webtest::TScratchDirectory dir;
  web::TWebFileDispatcher dispatcher(ModuleSettings());
  const std::optional<std::string> fileName = dispatcher.FileNameFor(c.Path);
  if (c.File) {
    ASSERT_TRUE(fileName.has_value());
    EXPECT_EQ(*fileName, dir.Path() + "/" + c.File);
  } else {
    // The streamed part is evaluated only when the expectation fails, that is when fileName holds
    // a value, so the dereference never meets an empty optional.
    EXPECT_FALSE(fileName.has_value()) << *fileName;
  }
}

// The row's Name becomes part of the test name, so it must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Table, WebFilePath, testing::ValuesIn(PathCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(WebFileDirectories, LastMatchingRuleWinsAndNoRuleServesNothing) {
  webtest::TScratchDirectory dir;
  auto settings = ModuleSettings();
  // The last matching rule decides. "/css/private/open/a.css" matches the first three and is
  // included by the third; "/css/private/a.css" matches two and is excluded by the second. Blanks
  // around a pattern are dropped and a leading backslash may be missing. The blank pattern must
  // match nothing, or "/a.css" would be let in by it.
  settings.WebDirectories = {{TDirectoryAction::dirInclude, "  css\\*  "},
                             {TDirectoryAction::dirExclude, "\\css\\private\\*"},
                             {TDirectoryAction::dirInclude, "\\css\\private\\open\\"},
                             {TDirectoryAction::dirInclude, "   "}};
  web::TWebFileDispatcher dispatcher(settings);
  EXPECT_TRUE(dispatcher.FileNameFor("/css/a.css"));
  EXPECT_FALSE(dispatcher.FileNameFor("/a.css"));
  EXPECT_FALSE(dispatcher.FileNameFor("/css/private/a.css"));
  EXPECT_TRUE(dispatcher.FileNameFor("/css/private/open/a.css"));

  settings.WebDirectories.clear();
  web::TWebFileDispatcher none(settings);
  EXPECT_FALSE(none.FileNameFor("/css/a.css"));
}

TEST(WebFileRoot, RelativeToTheExecutableAbsoluteAsWritten) {
  webtest::TScratchDirectory dir;
  auto settings = ModuleSettings();
  // A dot, nothing and blanks all mean the executable's directory itself.
  for (const char* root : {".", "", "  "}) {
    settings.RootDirectory = root;
    EXPECT_EQ(web::TWebFileDispatcher(settings).RootPath(), dir.Path()) << "'" << root << "'";
  }
  // A relative root is appended to the executable's directory with its backslashes turned into
  // slashes. The absolute one below replaces that directory, and its trailing slash is not doubled
  // in the result. Neither has to exist.
  settings.RootDirectory = "www\\static";
  EXPECT_EQ(web::TWebFileDispatcher(settings).FileNameFor("/x.css"),
            dir.Path() + "/www/static/x.css");
  settings.RootDirectory = "/srv/files/";
  EXPECT_EQ(web::TWebFileDispatcher(settings).FileNameFor("/x.css"), "/srv/files/x.css");
}

// ---- serving

class WebFileServe : public testing::Test {
protected:
  // Copies of what the tests look at, since the exchange and the stream it owns are gone once
  // Serve returns.
  struct TServed {
    bool Handled = false;
    int Status = 0;
    std::string ContentType;
    std::string Charset;
    std::string Body;
    bool HasStream = false;
    int64_t ContentLength = -1;
    hosting::TDateTime LastModified = hosting::NoDate;
  };

  // The stream is drained here, while the exchange still lives. FModule is the same object for all
  // calls within one test, so a later request meets whatever state an earlier one left in it.
  TServed Serve(TRequestDesc desc) {
    TExchange exchange(desc);
    TServed served;
    served.Handled = FModule.DispatchRequest(exchange.Request, exchange.Response);
    served.Status = exchange.Response.StatusCode();
    served.ContentType = exchange.Response.ContentType();
    served.Charset = exchange.Response.Charset();
    served.HasStream = exchange.Response.ContentStream() != nullptr;
    served.Body = ReadAll(exchange.Response.ContentStream());
    served.ContentLength = exchange.Response.ContentLength();
    served.LastModified = exchange.Response.LastModified;
    return served;
  }

  static TRequestDesc WithHeader(TRequestDesc desc, const std::string& name,
                                 const std::string& value) {
    desc.ExtraHeaders.emplace_back(name, value);
    return desc;
  }

  // Declared ahead of FModule so that the executable path already points here when the module is
  // constructed, and stays so until the module is destroyed.
  webtest::TScratchDirectory FDir;
  web::TWebModule2 FModule;
};

TEST_F(WebFileServe, GetStreamsTheFileWithTypeAndTime) {
  const std::string name = FDir.Write("css/site.css", "body { color: red }\n");
  // The quarter second is there to be dropped: LastModified is expected as the whole second.
  SetFileTime(name, 1700000000, 250000000);
  const TServed served = Serve({"GET", "/css/site.css"});
  EXPECT_TRUE(served.Handled);
  EXPECT_EQ(served.Status, 200);
  EXPECT_EQ(served.ContentType, "text/css");
  EXPECT_EQ(served.Charset, "ISO-8859-1");
  EXPECT_EQ(served.Body, "body { color: red }\n");
  EXPECT_EQ(served.ContentLength, 20);
  EXPECT_EQ(served.LastModified, 1700000000);
}

TEST_F(WebFileServe, HeadRecordsLengthWithoutContent) {
  // The length is passed explicitly as 8 bytes, and HEAD must report that number although it
  // carries no stream.
  FDir.Write("img/x.png", std::string("\x89PNG\r\n\x1a\n", 8));
  const TServed served = Serve({"HEAD", "/img/x.png"});
  EXPECT_TRUE(served.Handled);
  EXPECT_EQ(served.Status, 200);
  EXPECT_EQ(served.ContentType, "image/x-png");
  EXPECT_FALSE(served.HasStream);
  EXPECT_EQ(served.ContentLength, 8);
  EXPECT_NE(served.LastModified, hosting::NoDate);
}

TEST_F(WebFileServe, ByteOrderMarkIsLeftOutOfTextOnly) {
  // Only the complete three-byte mark counts: bom.js shrinks from 9 bytes to 6 and becomes utf-8,
  // while the two bytes of short.js go out unchanged. A file holding nothing but the mark is an
  // empty utf-8 text. The png keeps its leading bytes because it is not text.
  struct TCase {
    const char* File;
    std::string Bytes;
    std::string Body;
    bool Utf8;
  } cases[] = {
      {"js/bom.js", "\xEF\xBB\xBFvar a;", "var a;", true},
      {"js/bomonly.js", "\xEF\xBB\xBF", "", true},
      {"js/short.js", "\xEF\xBB", "\xEF\xBB", false},
      {"js/utf16.js", "\xFF\xFEv\0", "\xFF\xFEv\0", false},
      {"img/bom.png", "\xEF\xBB\xBFpng", "\xEF\xBB\xBFpng", false},
      // Large text files are streamed rather than read whole.
      {"js/large.js", "\xEF\xBB\xBF" + std::string(70000, 'a'), std::string(70000, 'a'), true},
      {"css/large.css", std::string(70000, 'b'), std::string(70000, 'b'), false},
  };
  for (const TCase& c : cases) {
    FDir.Write(c.File, c.Bytes);
    // HEAD has to report the same length and charset as GET, so the mark must be looked for even
    // when no content follows.
    for (const char* method : {"GET", "HEAD"}) {
      const TServed served = Serve({method, std::string("/") + c.File});
      EXPECT_EQ(served.Body, method == std::string("GET") ? c.Body : "") << c.File << method;
      EXPECT_EQ(served.ContentLength, static_cast<int64_t>(c.Body.size())) << c.File << method;
      EXPECT_EQ(served.Charset == "utf-8", c.Utf8) << c.File << method << ": " << served.Charset;
    }
  }
}

TEST_F(WebFileServe, MissingFileOrDirectoryGets404) {
  std::filesystem::create_directories(FDir.Path() + "/css/dir.css");
  FDir.Write("css/site.css", "x");
  // Opening a FIFO for reading would wait for a writer.
  ASSERT_EQ(::mkfifo((FDir.Path() + "/css/pipe.css").c_str(), 0644), 0);
  // All these names end in a served extension, so they get past the name rules and the 404 depends
  // on what is on disk: nothing, a directory, a FIFO, or a path that runs through a regular file
  // as if it were a directory.
  for (const char* path : {"/css/missing.css", "/js/missing.js", "/css/dir.css", "/css/pipe.css",
                           "/css/site.css/x.css"}) {
    const TServed served = Serve({"GET", path});
    EXPECT_TRUE(served.Handled) << path;
    EXPECT_EQ(served.Status, 404) << path;
    EXPECT_FALSE(served.HasStream) << path;
  }
}

TEST_F(WebFileServe, IfModifiedSinceWithinASecondGets304) {
  const std::string name = FDir.Write("css/site.css", "x");
  // The file's time is 1700000000.9. The dates 0.9 s before and 0.1 s after it give 304; those 1.1
  // s after and 1.9 s before give 200. Nearness in either direction counts, so even a date a
  // minute later gets the file.
  SetFileTime(name, 1700000000, 900000000);
  struct TCase {
    std::time_t Since;
    int Status;
  } cases[] = {
      {1700000000, 304}, {1700000001, 304}, {1700000002, 200}, {1700000060, 200}, {1699999999, 200},
  };
  for (const TCase& c : cases) {
    const TServed served =
        Serve(WithHeader({"GET", "/css/site.css"}, "If-Modified-Since", HttpDate(c.Since)));
    EXPECT_EQ(served.Status, c.Status) << HttpDate(c.Since);
    EXPECT_EQ(served.HasStream, c.Status == 200);
  }
}

// Small text files are answered from memory once served; a change of any kind to the
// file since then is seen at the next request.
TEST_F(WebFileServe, AFileChangedSinceItWasServedIsServedAnew) {
  struct TCase {
    const char* Name;
    std::function<void(const std::string&)> Change;
    int Status;
    std::string Body;
    std::string Charset;
  } cases[] = {
      {"rewritten in place, same size and time",
       [](const std::string& name) {
         // Both texts are 18 bytes and the modification time is put back, so size and time look
         // untouched. What still moves is the status-change time, which utimensat cannot set to a
         // chosen value.
         std::ofstream(name, std::ios::binary | std::ios::trunc) << "b { color: blue; }";
         SetFileTime(name, 1700000000, 250000000);
       },
       200, "b { color: blue; }", "ISO-8859-1"},
      {"replaced by a renamed file",
       [this](const std::string& name) {
         // The rename puts a different file under the old name. Its content begins with a mark, so
         // a charset remembered from the old file would show up as well.
         const std::string other = FDir.Write("css/new.tmp", "\xEF\xBB\xBFnew");
         std::filesystem::rename(other, name);
       },
       200, "new", "utf-8"},
      {"grown", [](const std::string& name) { std::ofstream(name, std::ios::app) << " i {}"; }, 200,
       "b { color: red;  } i {}", "ISO-8859-1"},
      {"deleted", [](const std::string& name) { std::filesystem::remove(name); }, 404, "", ""},
  };
  for (const TCase& c : cases) {
    // Written afresh for each case, since the case before has altered or deleted it.
    const std::string name = FDir.Write("css/site.css", "b { color: red;  }");
    SetFileTime(name, 1700000000, 250000000);
    // The second request can be answered from the entry the first one left, and must give the same
    // text.
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(Serve({"GET", "/css/site.css"}).Body, "b { color: red;  }") << c.Name;
    struct stat status;
    ASSERT_EQ(::stat(name.c_str(), &status), 0);
    // Establishes the precondition: without an entry matching the file's present stamp, the change
    // below would be noticed trivially and the case would prove nothing about stale entries.
    EXPECT_NE(web::SmallFileCache().Find(name, web::TFileStamp::Of(status)), nullptr)
        << c.Name << ": served from memory";
    c.Change(name);
    const TServed served = Serve({"GET", "/css/site.css"});
    EXPECT_EQ(served.Status, c.Status) << c.Name;
    EXPECT_EQ(served.Body, c.Body) << c.Name;
    if (c.Status == 200) {
      EXPECT_EQ(served.ContentLength, static_cast<int64_t>(c.Body.size())) << c.Name;
      EXPECT_EQ(served.Charset, c.Charset) << c.Name;
    }
  }
}

TEST(SmallFileCache, KeepsWithinItsBoundsAndMatchesOnlyTheSameStamp) {
  web::TSmallFileCache cache({3, 10});
  // Body length and stamp both follow from size, so two entries of equal size have equal stamps.
  const auto entry = [](int64_t size) {
    web::TFileStamp stamp;
    stamp.Size = size;
    return std::make_shared<const web::TSmallFileCache::TEntry>(
        web::TSmallFileCache::TEntry{stamp, std::string(static_cast<size_t>(size), 'x'), false});
  };
  cache.Put("a", entry(4));
  cache.Put("b", entry(4));
  EXPECT_EQ(cache.Count(), 2u);
  cache.Put("c", entry(4)); // 12 bytes would be over 10: one goes
  EXPECT_EQ(cache.Count(), 2u);
  EXPECT_LE(cache.Bytes(), 10u);
  // 6 is the new 2 bytes plus the 4 of whichever of a and b remained; the 4 bytes of the former
  // "c" must be given back.
  cache.Put("c", entry(2)); // replaced, not added
  EXPECT_EQ(cache.Bytes(), 6u);
  // At 11 bytes it exceeds the limit of 10 alone, so it is not kept, and "c" must still be found
  // afterwards.
  cache.Put("huge", entry(11));
  EXPECT_EQ(cache.Find("huge", entry(11)->Stamp), nullptr) << "larger than the whole";
  web::TFileStamp other = entry(2)->Stamp;
  EXPECT_NE(cache.Find("c", other), nullptr);
  // One differing field is enough for a miss, even with the size unchanged.
  other.ChangedNanoseconds = 1;
  EXPECT_EQ(cache.Find("c", other), nullptr);
}

TEST_F(WebFileServe, DeclinedRequestsGoToTheDefaultAction) {
  // The site.css and templates/x.css files really exist, so a redirect for them shows that method
  // or path was refused, not that the file was missing.
  FDir.Write("templates/ReverseString.html", "home");
  FDir.Write("css/site.css", "x");
  FDir.Write("templates/x.css", "secret");
  for (const TRequestDesc& desc :
       {TRequestDesc("POST", "/css/site.css"), TRequestDesc("PUT", "/css/site.css"),
        TRequestDesc("GET", "/templates/x.css"), TRequestDesc("GET", "/templates/x.html"),
        TRequestDesc("GET", "/css/../templates/x.css"), TRequestDesc("GET", "/favicon.ico")}) {
    TExchange exchange(desc);
    EXPECT_TRUE(FModule.DispatchRequest(exchange.Request, exchange.Response));
    EXPECT_EQ(exchange.Response.StatusCode(), 302) << desc.Method << " " << desc.Path;
    EXPECT_EQ(exchange.Response.Location, "/");
  }
}

TEST(WebFileHook, SeesTheFullNameAndMayAnswerItself) {
  webtest::TScratchDirectory dir;
  dir.Write("css/site.css", "x");
  web::TWebFileDispatcher dispatcher(ModuleSettings());
  std::string seen;
  bool take = true;
  // Captures by reference, so flipping take switches the installed hook from answering to
  // throwing.
  dispatcher.BeforeDispatch = [&](web::TWebFileDispatcher&, const std::string& fileName,
                                  hosting::TWebRequest&, hosting::TWebResponse& response,
                                  bool& handled) {
    seen = fileName;
    if (take) {
      response.SetStatusCode(403);
      handled = true;
      return;
    }
    throw hosting::EWebError("hook failed");
  };
  web::TWebModule noModule;
  TExchange first({"GET", "/css/site.css"});
  EXPECT_TRUE(dispatcher.DispatchRequest(noModule, first.Request, first.Response));
  EXPECT_EQ(seen, dir.Path() + "/css/site.css");
  // Setting handled ends the dispatch: the hook's 403 stands and no stream is attached, although
  // the file exists.
  EXPECT_EQ(first.Response.StatusCode(), 403);
  EXPECT_EQ(first.Response.ContentStream(), nullptr);

  // A failing hook fails its request only.
  take = false;
  TExchange second({"GET", "/css/site.css"});
  // The exception leaves DispatchRequest unchanged in type. The same dispatcher then serves the
  // third request, so the failure left nothing behind in it.
  EXPECT_THROW(dispatcher.DispatchRequest(noModule, second.Request, second.Response),
               hosting::EWebError);
  dispatcher.BeforeDispatch = nullptr;
  TExchange third({"GET", "/css/site.css"});
  EXPECT_TRUE(dispatcher.DispatchRequest(noModule, third.Request, third.Response));
  EXPECT_EQ(ReadAll(third.Response.ContentStream()), "x");
}

TEST(WebFileHook, StaleProxyFileIsServedAndMissingOneNotCreated) {
  webtest::TScratchDirectory dir;
  const std::string proxy = dir.Write("js/serverfunctions.js", "var proxy;");
  dir.Write("restdesk", "");
  // The restdesk file just written is what the executable path names, so a proxy with this much
  // older time counts as stale.
  SetFileTime(proxy, 1600000000);
  web::TWebModule2 module;
  TExchange stale({"GET", "/js/serverfunctions.js"});
  EXPECT_TRUE(module.DispatchRequest(stale.Request, stale.Response));
  EXPECT_EQ(stale.Response.StatusCode(), 200);
  EXPECT_FALSE(ReadAll(stale.Response.ContentStream()).empty());

  // A refresh needs an existing file to compare times with. With none there, nothing is generated
  // and the request ends as an ordinary 404.
  TExchange missing({"GET", "/sub/serverfunctions.js"});
  EXPECT_TRUE(module.DispatchRequest(missing.Request, missing.Response));
  EXPECT_EQ(missing.Response.StatusCode(), 404);
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/sub/serverfunctions.js"));
}

} // namespace
