// Table results go into the session's cache through the caching reply builder and come
// back out through the cache context.

#include <gtest/gtest.h>

#include <regex>

#include "server/DBTypes.h"
#include "server/DSHTTPWebDispatcher.h"
#include "server/DSServer.h"
#include "support/BridgeTesting.h"
#include "support/WebTesting.h"
#include "web/WebModule.h"

namespace server {
namespace {

class TTableMethods : public hosting::TComponent {
public:
  // Builds a one-column table holding 0 up to Count - 1, so Rows(3) gives 0, 1 and 2. A Count of
  // zero or less leaves the column with no rows. The returned pointer hands ownership to the
  // caller.
  std::unique_ptr<TDBReader> Rows(int32_t Count) {
    auto table = std::make_unique<TDBReader>("Numbers", std::vector<TDBColumn>{{"N", TDBColumnType::Int32}});
    for (int32_t i = 0; i < Count; ++i)
      table->AddRow({i});
    return table;
  }

  // The description is a function-local static, built on the first call and kept for the rest of
  // the process. OnGetClass below hands out its address, so it must not become a temporary or a
  // per-module object.
  static const TServerClass& ServerClass() {
    using T = TTableMethods;
    static const TServerClass Class =
        DeclareServerClass<T>("TTableMethods", "TableUnit").Method<&T::Rows>("Rows", "Count");
    return Class;
  }
};

// A module with its own host serving TTableMethods under /ds.
class TTableModule : public web::TWebModule {
public:
  TTableModule() {
    // The host comes first because the dispatcher and the class component both store its address
    // in their settings.
    auto& host = CreateComponent<TDSServer>(TDSServer::TSettings{.Name = "TableServer"});
    TDSHTTPWebDispatcher::TSettings dispatcher;
    dispatcher.Server = &host;
    CreateComponent<TDSHTTPWebDispatcher>(dispatcher);
    CreateComponent<TDSServerClass>(TDSServerClass::TSettings{
        .Name = "TableClass",
        .Server = &host,
        .OnGetClass = [](TDSServerClass&, const TServerClass*& serverClass) {
          serverClass = &TTableMethods::ServerClass();
        }});
    // Runs last, when the host, the dispatcher and the class component all exist.
    DoCreate();
  }
};

class RestCache : public ::testing::Test {
protected:
  // Each line in headers must bring its own CR LF, because the blank line that ends the request
  // head is appended straight after it.
  webtesting::TReply Send(const std::string& method, const std::string& target,
                          const std::string& headers = "") {
    return webtesting::ParseReply(
        FServer.Exchange(method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n"));
  }
  // The Accept header selects the caching builder, so the body carries the reference 0/0/1 (item
  // 0, command 0, parameter 1) instead of the rows. The checks are EXPECT because an ASSERT cannot
  // return from a function with a result. If the pattern finds nothing, the returned id is empty.
  std::string NewSessionWithCachedTable() {
    const auto reply = Send("GET", "/ds/rest/TTableMethods/Rows/3", "Accept: application/rest\r\n");
    EXPECT_EQ(reply.StatusCode, 200);
    EXPECT_EQ(reply.Header("Content-Type"), "application/rest; charset=ISO-8859-1");
    EXPECT_EQ(reply.Body, R"({"result":["0\/0\/1"]})");
    std::smatch match;
    // A named copy is needed: the match keeps iterators into this string, and regex_search does
    // not accept a temporary with a match.
    const std::string pragma = reply.Header("Pragma");
    EXPECT_TRUE(std::regex_search(pragma, match, std::regex(R"(dssession=([0-9.]+),)")));
    return match[1];
  }

  webtesting::TTestServer FServer{hosting::WebModuleClassOf<TTableModule>()};
};

// Without the Accept header the same kind of result is written out in full and no reference
// appears.
TEST_F(RestCache, StandardBuilderWritesTablesInline) {
  const auto reply = Send("GET", "/ds/rest/TTableMethods/Rows/2");
  EXPECT_EQ(reply.Body,
            R"({"result":[{"table":"Numbers","columns":["N"],"rows":[[0],[1]]}]})");
}

// The path narrows from the whole cache to an item, a command and a parameter. Reading does not
// use the item up, since later rows fetch it again. With t.o=1&t.c=1 one row is skipped and one
// kept, which leaves [[1]] of 0, 1, 2.
TEST_F(RestCache, CachedTableIsListedReadConvertedAndDropped) {
  const std::string sid = "?sid=" + NewSessionWithCachedTable();
  struct Row {
    std::string target;
    int status;
    std::string content;
  } rows[] = {
      {"/ds/cache" + sid, 200,
       R"({"result":{"0":[{"command":"TTableMethods.Rows","parameters":[{"index":1,"name":"ReturnParameter","type":"TDBReader"}]}]}})"},
      {"/ds/cache/0" + sid, 200,
       R"({"result":[{"command":"TTableMethods.Rows","parameters":[{"index":1,"name":"ReturnParameter","type":"TDBReader"}]}]})"},
      {"/ds/cache/0/0" + sid, 200,
       R"({"result":{"command":"TTableMethods.Rows","parameters":[{"index":1,"name":"ReturnParameter","type":"TDBReader"}]}})"},
      {"/ds/cache/0/0/1" + sid, 200,
       R"({"result":{"table":"Numbers","columns":["N"],"rows":[[0],[1],[2]]}})"},
      {"/ds/cache/0/0/1" + sid + "&t.o=1&t.c=1", 200,
       R"({"result":{"table":"Numbers","columns":["N"],"rows":[[1]]}})"},
      {"/ds/cache/0/0/1" + sid + "&ss.c=1", 200,
       R"x({"result":"The output parameter (1) cannot be converted by the selected converter (ss)"})x"},
      {"/ds/cache/0/0/0" + sid, 500,
       R"({"error":"There is no parameter for command 0, parameter index 0."})"},
      {"/ds/cache/4/0/1" + sid, 500, R"({"error":"There is no cached item with ID: 4"})"},
  };
  for (const auto& row : rows) {
    const auto reply = Send("GET", row.target);
    EXPECT_EQ(reply.StatusCode, row.status) << row.target;
    EXPECT_EQ(reply.Body, row.content) << row.target;
  }
  // The delete has to follow the reads, which all need item 0.
  EXPECT_EQ(Send("DELETE", "/ds/cache/0" + sid).StatusCode, 200);
  EXPECT_EQ(Send("GET", "/ds/cache" + sid).Body, R"({"result":{}})");
}

TEST_F(RestCache, SessionsKeepTheirOwnCache) {
  const std::string first = NewSessionWithCachedTable();
  const std::string second = NewSessionWithCachedTable();
  // With equal ids the checks below would be looking at one cache, so the test stops here.
  ASSERT_NE(first, second);
  EXPECT_EQ(Send("DELETE", "/ds/cache?sid=" + first).StatusCode, 200);
  // Both sessions hold their table under 0/0/1, so item numbers are counted per session and the
  // delete in the first must leave this one readable.
  EXPECT_EQ(Send("GET", "/ds/cache/0/0/1?sid=" + second).StatusCode, 200);
  EXPECT_EQ(Send("GET", "/ds/cache?sid=" + first).Body, R"({"result":{}})");
}

} // namespace
} // namespace server
