// What one request may cost: the commands a json batch runs, the reply it builds and the
// results a session's cache keeps, and what a cached batch of a new session tells.

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "server/DBTypes.h"
#include "server/DSHTTPWebDispatcher.h"
#include "server/DSServer.h"
#include "server/SessionManager.h"
#include "support/BridgeTesting.h"
#include "support/WebTesting.h"
#include "web/WebModule.h"

namespace server {
namespace {

// Counts the calls that reach TBoundedMethods::Rows, so that a test can tell a command that ran
// from one that was refused before it ran. It is atomic so that the test can read it whichever
// thread runs the method.
std::atomic<int> RowsCalls{0};

// The server class the bounds are measured with: Rows gives a table whose size the caller chooses
// and which can be cached, Echo gives plain text that is answered in place even to a caching
// client.
class TBoundedMethods : public hosting::TComponent {
public:
  // A table of Count numbers: {"table":"Numbers","columns":["N"],"rows":[[0],...]}.
  std::unique_ptr<TDBReader> Rows(int32_t Count) {
    // Counted before the table is built, so a call whose result later breaks the reply bound is
    // still seen as run.
    ++RowsCalls;
    auto table =
        std::make_unique<TDBReader>("Numbers", std::vector<TDBColumn>{{"N", TDBColumnType::Int32}});
    for (int32_t i = 0; i < Count; ++i)
      table->AddRow({i});
    return table;
  }
  std::u16string Echo(std::u16string Value) { return Value; }

  // The declaration is a function-local static: it is built on the first call and keeps one
  // address, which OnGetClass can hand out by pointer to the module of each test.
  static const TServerClass& ServerClass() {
    using T = TBoundedMethods;
    static const TServerClass Class = DeclareServerClass<T>("TBoundedMethods", "BoundedUnit")
                                          .Method<&T::Rows>("Rows", "Count")
                                          .Method<&T::Echo>("Echo", "Value");
    return Class;
  }
};

// The limits of one test's dispatcher. Zero leaves a limit off, as the test with 2000 commands
// relies on, so a test names just the bound it is about.
struct TBounds {
  size_t Commands = 0;
  uint64_t Reply = 0;
  uint64_t Cache = 0;
  uint64_t CacheTotal = 0;
};

class TBoundedModule : public web::TWebModule {
public:
  // The host is created first because the dispatcher and the server class both take its address.
  // DoCreate comes last, when the components are in place and wired.
  explicit TBoundedModule(TBounds bounds) {
    auto& host = CreateComponent<TDSServer>(TDSServer::TSettings{.Name = "BoundedServer"});
    TDSHTTPWebDispatcher::TSettings dispatcher;
    dispatcher.Server = &host;
    // [dispatcher-bounds]
    dispatcher.MaxBatchCommands = bounds.Commands; // a larger batch: 413, nothing run
    dispatcher.MaxReplyBytes = bounds.Reply;       // a larger reply: 413, later commands not run
    dispatcher.MaxCachedBytes = bounds.Cache;      // per session; beyond it: an error entry
    // [/dispatcher-bounds]
    dispatcher.MaxCachedBytesTotal = bounds.CacheTotal;
    CreateComponent<TDSHTTPWebDispatcher>(dispatcher);
    CreateComponent<TDSServerClass>(TDSServerClass::TSettings{
        .Name = "BoundedClass",
        .Server = &host,
        .OnGetClass = [](TDSServerClass&, const TServerClass*& serverClass) {
          serverClass = &TBoundedMethods::ServerClass();
        }});
    DoCreate();
  }
};

// The bounds are captured by value because the factory is called after this function has returned.
hosting::TWebModuleClass BoundedModule(TBounds bounds) {
  return [bounds] { return std::make_unique<TBoundedModule>(bounds); };
}

// Builds one batch entry: Command("TBoundedMethods.Rows", "[1]") gives
// {"execute":{"TBoundedMethods.Rows":[1]}}. The arguments must already be JSON text, since nothing
// is escaped here.
std::string Command(const std::string& call, const std::string& arguments) {
  return R"({"execute":{")" + call + R"(":)" + arguments + "}}";
}

// Joins count copies with commas and no spaces, which the byte counts below depend on. A count of
// 0 gives "[]".
std::string Batch(int count, const std::string& command) {
  std::string batch = "[";
  for (int i = 0; i < count; ++i)
    batch += (i ? "," : "") + command;
  return batch + "]";
}

// Extra headers are spliced in before Content-Length, so each of them must end with its own CRLF.
webtesting::TReply Post(const webtesting::TTestServer& server, const std::string& target,
                        const std::string& body, const std::string& headers = "") {
  return webtesting::ParseReply(
      server.Exchange("POST " + target + " HTTP/1.1\r\nHost: x\r\n" + headers +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
}

webtesting::TReply Get(const webtesting::TTestServer& server, const std::string& target) {
  return webtesting::ParseReply(server.Exchange("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
}

// The 3 here and the 200 in ReplyTooLarge repeat the bounds the next test sets; change them
// together.
const std::string TooManyCommands =
    R"({"error":"The batch holds more than 3 commands, the most one request may run; send fewer commands at a time"})";
const std::string ReplyTooLarge =
    R"({"error":"The reply exceeds 200 bytes, the most one request may build; send fewer commands at a time"})";
// {"result":[{"table":"Numbers","columns":["N"],"rows":[[0]]}]}: 61 bytes.
const std::string OneRow = Command("TBoundedMethods.Rows", "[1]");

TEST(RequestBounds, BatchesAndRepliesStayWithinTheirBounds) {
  const webtesting::TTestServer server{BoundedModule({.Commands = 3, .Reply = 200})};
  struct Row {
    const char* name;
    std::string target, body;
    int status;
    std::string content; // empty: only the length is checked
    // The expected RowsCalls after the request. Echo is not counted, so rows that send only Echo
    // expect 0, and so does a batch refused before its first command.
    int calls;
  } rows[] = {
      {"at the command bound", "/ds/json", Batch(3, Command("TBoundedMethods.Echo", R"(["a"])")),
       200, R"([{"result":["a"]},{"result":["a"]},{"result":["a"]}])", 0},
      {"over it, nothing runs", "/ds/json", Batch(4, OneRow), 413, TooManyCommands, 0},
      // Commas and brackets inside strings and arguments are no commands.
      {"commas inside items", "/ds/json",
       "[ " + Command("TBoundedMethods.Echo", R"(["a,b],[{"])") + " , {\"run\":[1,2,3]} ]", 500,
       R"([{"result":["a,b],[{"]},{"error":"Internal command run not implemented."}])", 0},
      {"escaped quotes inside strings", "/ds/json",
       Batch(3, Command("TBoundedMethods.Echo", R"(["x\"],[\"y"])")), 200,
       R"([{"result":["x\"],[\"y"]},{"result":["x\"],[\"y"]},{"result":["x\"],[\"y"]}])", 0},
      // Three rows fit in 200 bytes with their brackets, the fourth does not: the
      // batch stops there.
      {"reply at its bound", "/ds/json", Batch(3, OneRow), 200, "", 3},
      {"reply over it", "/ds/json",
       "[" + Command("TBoundedMethods.Rows", "[40]") + "," + OneRow + "]", 413, ReplyTooLarge, 1},
      {"a single call over it", "/ds/rest/TBoundedMethods/%22Rows%22", R"({"_parameters":[40]})",
       413, ReplyTooLarge, 1},
  };
  for (const Row& row : rows) {
    // The counter is shared by the rows and has to start at zero for each request.
    RowsCalls = 0;
    const auto reply = Post(server, row.target, row.body);
    EXPECT_EQ(reply.StatusCode, row.status) << row.name;
    // Three replies of 61 bytes, two commas and two brackets make 187 bytes, within the bound of
    // 200. By contrast, Rows(40) alone takes 247 bytes, so that batch ends before its second
    // command.
    if (!row.content.empty())
      EXPECT_EQ(reply.Body, row.content) << row.name;
    else
      EXPECT_EQ(reply.Body.size(), 3 * 61u + 4) << row.name;
    EXPECT_EQ(RowsCalls, row.calls) << row.name;
  }
}

TEST(RequestBounds, WithoutBoundsLargeBatchesAreAnsweredWhole) {
  const webtesting::TTestServer server{BoundedModule({})};
  const auto reply = Post(server, "/ds/json", Batch(2000, OneRow));
  EXPECT_EQ(reply.StatusCode, 200);
  // 2000 replies of 61 bytes, 1999 commas and two brackets: 124001 bytes.
  EXPECT_EQ(reply.Body.size(), 2000 * 61u + 2001);
}

std::string SessionOf(const webtesting::TReply& reply) {
  std::smatch match;
  const std::string pragma = reply.Header("Pragma");
  return std::regex_search(pragma, match, std::regex(R"(^dssession=([0-9.]+),dssessionexpires=)"))
             ? match[1].str()
             : std::string();
}

// In a batch reply this JSON string stands in the place of the command's result object. The 160
// repeats the bound of the test below.
const std::string CacheFull =
    R"("The session's result cache is full (160 bytes); delete cached items through the cache context")";

// {"table":"Numbers","columns":["N"],"rows":[[0],[1]]}: 52 bytes in the cache each.
TEST(RequestBounds, ACacheOverItsBoundAnswersAnErrorUntilItemsAreDeleted) {
  // Room for three results: 3 * 52 = 156 bytes fit into 160, a fourth would make 208.
  const webtesting::TTestServer server{BoundedModule({.Cache = 160})};
  const std::string twoRows = Command("TBoundedMethods.Rows", "[2]");
  // This Accept header makes the server cache tables and answer with their paths instead of their
  // rows.
  const std::string rest = "Accept: application/rest\r\n";
  const auto first = Post(server, "/ds/json", Batch(2, twoRows), rest);
  EXPECT_EQ(first.StatusCode, 200);
  // In a path the first number goes up with each request that caches something, the second with
  // each command of the batch. The two results now take 104 bytes.
  EXPECT_EQ(first.Body, R"([{"result":["0\/0\/1"]},{"result":["0\/1\/1"]}])");
  const std::string sid = SessionOf(first);
  ASSERT_FALSE(sid.empty()) << "a cached batch of a new session names it";

  const auto full = Post(server, "/ds/json?sid=" + sid, Batch(2, twoRows), rest);
  EXPECT_EQ(full.StatusCode, 500);
  // The first command brings the cache to 156 bytes and succeeds, the second finds no room. One
  // failed entry is enough to make the status 500, yet the result before it stays usable.
  EXPECT_EQ(full.Body, R"([{"result":["1\/0\/1"]},)" + CacheFull + "]");
  EXPECT_FALSE(full.HasHeader("Pragma")) << "the client named its session";

  const auto none = Post(server, "/ds/json?sid=" + sid, Batch(1, twoRows), rest);
  EXPECT_EQ(none.Body, "[" + CacheFull + "]");
  // Items 0 and 1 exist by now, so 2 is the number this request would have taken.
  EXPECT_EQ(Get(server, "/ds/cache/2?sid=" + sid).Body, R"({"result":null})")
      << "a request that cached nothing leaves no item";

  // Item 0 holds both results of the first batch. Deleting it leaves 52 bytes, so the next two
  // results reach 156 and fit again.
  EXPECT_EQ(webtesting::ParseReply(
                server.Exchange("DELETE /ds/cache/0?sid=" + sid + " HTTP/1.1\r\nHost: x\r\n\r\n"))
                .StatusCode,
            200);
  EXPECT_EQ(Post(server, "/ds/json?sid=" + sid, Batch(2, twoRows), rest).StatusCode, 200);
}

TEST(RequestBounds, AllCachesTogetherStayWithinTheirBoundAndEndingASessionFreesIts) {
  // The bound counts every session's cache in the process: none of another test's may be left.
  server::TDSSessionManager::Instance().TerminateAllSessions();
  const webtesting::TTestServer server{BoundedModule({.CacheTotal = 160})};
  const std::string rest = "Accept: application/rest\r\n";
  const std::string twoRows = Batch(2, Command("TBoundedMethods.Rows", "[2]"));
  // No sid is sent, so this batch and the next each get a session of their own. The first takes
  // 104 of the 160 bytes.
  const std::string first = SessionOf(Post(server, "/ds/json", twoRows, rest));
  ASSERT_FALSE(first.empty());
  const auto second = Post(server, "/ds/json", twoRows, rest);
  // The second session's first result brings the total to 156 bytes; its next one would make 208,
  // although that session itself holds only 52.
  EXPECT_EQ(second.StatusCode, 500);
  EXPECT_EQ(
      second.Body,
      R"([{"result":["0\/0\/1"]},"The result caches of all sessions are full (160 bytes); delete cached items through the cache context"])");
  // Closing the first session gives back its 104 bytes. The second session's 52 remain, and one
  // more result brings the total to 104.
  EXPECT_EQ(Get(server, "/ds/rest/CloseSession/?sid=" + first).StatusCode, 200);
  EXPECT_EQ(Post(server, "/ds/json?sid=" + SessionOf(second),
                 Batch(1, Command("TBoundedMethods.Rows", "[2]")), rest)
                .StatusCode,
            200)
      << "the closed session's results no longer count";
}

TEST(RequestBounds, ANewSessionIsNamedOnlyWhenItsCacheHoldsSomething) {
  const webtesting::TTestServer server{BoundedModule({.Reply = 200})};
  const std::string rest = "Accept: application/rest\r\n";
  const auto cached =
      Post(server, "/ds/json", Batch(1, Command("TBoundedMethods.Rows", "[2]")), rest);
  const std::string sid = SessionOf(cached);
  ASSERT_FALSE(sid.empty());
  // The path from a cached reply, put after /ds/cache, fetches the table itself.
  EXPECT_EQ(Get(server, "/ds/cache/0/0/1?sid=" + sid).Body,
            R"({"result":{"table":"Numbers","columns":["N"],"rows":[[0],[1]]}})");

  // Without the caching Accept header the table is sent in the reply. With it, a string still is.
  // Neither leaves anything to fetch later, so no session is named.
  EXPECT_FALSE(Post(server, "/ds/json", Batch(1, OneRow)).HasHeader("Pragma"));
  EXPECT_FALSE(Post(server, "/ds/json", Batch(1, Command("TBoundedMethods.Echo", R"(["a"])")), rest)
                   .HasHeader("Pragma"));

  // A reply over its bound is not sent, so what it cached is dropped with it.
  const auto overflowing =
      Post(server, "/ds/json?sid=" + sid,
           "[" + Command("TBoundedMethods.Rows", "[2]") + "," +
               Command("TBoundedMethods.Echo", "[\"" + std::string(300, 'x') + "\"]") + "]",
           rest);
  // The table is cached first, then the 300 characters echoed push the reply over 200 bytes.
  EXPECT_EQ(overflowing.StatusCode, 413);
  // The session's first batch took item 0, so the dropped one would be listed under the key "1".
  EXPECT_EQ(Get(server, "/ds/cache?sid=" + sid).Body.find("\"1\""), std::string::npos);
}

} // namespace
} // namespace server
