// The proxy file as browsers get it: refreshed by the web module when older than the
// executable, through the real server.

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/Unit2.h"
#include "proxy/ProxyTestSupport.h"
#include "support/BridgeTesting.h"
#include "support/WebTesting.h"
#include "web/WebTestSupport.h"

namespace {

namespace fs = std::filesystem;
using webtesting::TReply;

// Known content that the generator does not produce, so a file still holding it has not been
// rewritten.
const std::string StaleText = "var stale = true;\n";

// Tells whether a file was touched between two looks. Replacing it by a rename changes the inode,
// and writing in place changes the time, compared to the nanosecond.
struct TFileId {
  ino_t Inode = 0;
  timespec Time{};
  bool operator==(const TFileId& o) const {
    return Inode == o.Inode && Time.tv_sec == o.Time.tv_sec && Time.tv_nsec == o.Time.tv_nsec;
  }
};

std::optional<TFileId> IdOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::nullopt;
  return TFileId{st.st_ino, st.st_mtim};
}

class ProxyRefresh : public testing::Test {
protected:
  // An empty file stands in for the executable, since only its time matters. It must exist before
  // MakeStale, which reads that time.
  ProxyRefresh() {
    FDir.Write("restdesk", "");
    MakeStale();
  }

  std::string ProxyPath() const { return FDir.Path() + "/js/serverfunctions.js"; }

  void MakeStale() {
    // Writing sets the file's time to now, so the time can only be moved back afterwards.
    FDir.Write("js/serverfunctions.js", StaleText);
    fs::last_write_time(ProxyPath(),
                        fs::last_write_time(FDir.Path() + "/restdesk") - std::chrono::hours(24));
  }

  TReply Get(const std::string& path) const {
    return webtesting::ParseReply(
        FServer.Exchange("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  }

  // Used to show that a refresh leaves no extra files behind. The order of entries is unspecified,
  // so compare the result only with lists of at most one name.
  std::vector<std::string> JsDirectory() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(FDir.Path() + "/js"))
      names.push_back(entry.path().filename().string());
    return names;
  }

  // Declared before the server and thus destroyed after it, so the files outlast the server that
  // reads them.
  webtest::TScratchDirectory FDir;
  webtesting::TTestServer FServer{hosting::WebModuleClassOf<web::TWebModule2>()};
};

TEST_F(ProxyRefresh, StaleFileIsRewrittenThenServed) {
  const TReply reply = Get("/js/serverfunctions.js");
  ASSERT_EQ(reply.StatusCode, 200);
  EXPECT_EQ(reply.Header("Content-Type"), "text/javascript; charset=utf-8");

  const std::string onDisk = proxytest::ReadFile(ProxyPath());
  // The file on disk starts with the three-byte UTF-8 mark, which the served body lacks. The
  // assertion also guarantees that substr(3) below is in range.
  ASSERT_EQ(onDisk.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_TRUE(reply.Body == onDisk.substr(3));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(reply.Body.rfind("// \r\n// Created by the proxy generator.\r\n", 0), 0u);
  EXPECT_NE(reply.Body.find("function DSAdmin(connectionInfo)"), std::string::npos);
  EXPECT_NE(
      reply.Body.find("\"TServerMethods1\": [\"EchoString\",\"ReverseString\"]\r\n};\r\n\r\n"),
      std::string::npos);
  // The rewritten file is no longer older than the executable, so the next request can serve it as
  // it is.
  EXPECT_GE(fs::last_write_time(ProxyPath()), fs::last_write_time(FDir.Path() + "/restdesk"));
  EXPECT_EQ(JsDirectory(), std::vector<std::string>{"serverfunctions.js"});
}

TEST_F(ProxyRefresh, FreshFileIsServedWithoutRewriting) {
  // The fixture starts with a stale file, so this first request does the rewrite that the second
  // must not repeat.
  const TReply first = Get("/js/serverfunctions.js");
  ASSERT_EQ(first.StatusCode, 200);
  const std::optional<TFileId> written = IdOf(ProxyPath());
  ASSERT_TRUE(written);

  const TReply second = Get("/js/serverfunctions.js");
  EXPECT_EQ(second.StatusCode, 200);
  EXPECT_TRUE(second.Body == first.Body);
  // If the file had vanished, IdOf would give nullopt and the comparison would fail too.
  EXPECT_EQ(IdOf(ProxyPath()), written);
}

// A refresh only replaces a file that exists; a request never creates one.
TEST_F(ProxyRefresh, MissingFileGets404AndStaysMissing) {
  fs::remove(ProxyPath());
  EXPECT_EQ(Get("/js/serverfunctions.js").StatusCode, 404);
  EXPECT_FALSE(fs::exists(ProxyPath()));
  EXPECT_TRUE(JsDirectory().empty());
}

TEST_F(ProxyRefresh, ConcurrentRequestsForStaleFileGetOneWholeProxy) {
  for (int round = 0; round < 3; ++round) {
    // The previous round left a fresh file, so it is aged again to make the clients compete for a
    // rewrite.
    MakeStale();
    constexpr int Clients = 8;
    // Sized before the threads start: each thread writes only its own element, so no lock is
    // needed and nothing moves.
    std::vector<TReply> replies(Clients);
    std::vector<std::thread> clients;
    for (int i = 0; i < Clients; ++i)
      clients.emplace_back([&, i] { replies[i] = Get("/js/serverfunctions.js"); });
    // Replies and the file are read only after all clients are done.
    for (auto& client : clients)
      client.join();

    const std::string onDisk = proxytest::ReadFile(ProxyPath());
    for (const TReply& reply : replies) {
      ASSERT_EQ(reply.StatusCode, 200) << "round " << round;
      // Every client sees the one rewrite, whole.
      EXPECT_TRUE(reply.Body == onDisk.substr(3)) << "round " << round;
    }
    EXPECT_EQ(JsDirectory(), std::vector<std::string>{"serverfunctions.js"});
  }
}

// The module client and both declaration files follow the same rule.
class BrowserFilesRefresh : public ProxyRefresh {
protected:
  std::string PathOf(const std::string& name) const { return FDir.Path() + "/js/" + name; }

  // Writes the file, older than the executable when stale.
  void Place(const std::string& name, bool stale) {
    FDir.Write("js/" + name, StaleText);
    const auto executableTime = fs::last_write_time(FDir.Path() + "/restdesk");
    // A day older or an hour newer than the executable keeps both cases clear of equal times and
    // coarse clocks.
    fs::last_write_time(PathOf(name), stale ? executableTime - std::chrono::hours(24)
                                            : executableTime + std::chrono::hours(1));
  }

  // A missing file reads as an empty string and so counts as rewritten; ask only about files known
  // to exist.
  bool Rewritten(const std::string& name) const {
    return proxytest::ReadFile(PathOf(name)) != StaleText;
  }
};

TEST_F(BrowserFilesRefresh, StaleModuleIsRewrittenWithItsStaleDeclarations) {
  Place("serverfunctions.module.js", true);
  Place("serverfunctions.module.d.ts", true);
  const TReply reply = Get("/js/serverfunctions.module.js");
  ASSERT_EQ(reply.StatusCode, 200);
  EXPECT_EQ(reply.Header("Content-Type"), "text/javascript; charset=ISO-8859-1");
  EXPECT_NE(reply.Body.find("export class TServerMethods1 {"), std::string::npos);
  // The whole file is compared, without skipping a mark as for the classic proxy: the module is
  // served byte for byte.
  EXPECT_TRUE(reply.Body == proxytest::ReadFile(PathOf("serverfunctions.module.js")));
  EXPECT_NE(proxytest::ReadFile(PathOf("serverfunctions.module.d.ts"))
                .find("ReverseString(Value: string): Promise<string>;"),
            std::string::npos);
  // The classic proxy, not asked for, stays stale.
  EXPECT_FALSE(Rewritten("serverfunctions.js"));
}

TEST_F(BrowserFilesRefresh, DeclarationsFollowTheirScriptOnlyWhenStaleAndPresent) {
  // The script is stale and gets rewritten, but its declarations are newer than the executable and
  // must be left alone.
  Place("serverfunctions.d.ts", false);
  ASSERT_EQ(Get("/js/serverfunctions.js").StatusCode, 200);
  EXPECT_FALSE(Rewritten("serverfunctions.d.ts"));

  // The request above refreshed the script, so it must be aged again before the next one can
  // trigger a rewrite.
  MakeStale();
  Place("serverfunctions.d.ts", true);
  ASSERT_EQ(Get("/js/serverfunctions.js").StatusCode, 200);
  EXPECT_TRUE(Rewritten("serverfunctions.d.ts"));

  // A missing module gets 404 and nothing is created; its declarations stay as they are.
  Place("serverfunctions.module.d.ts", true);
  EXPECT_EQ(Get("/js/serverfunctions.module.js").StatusCode, 404);
  EXPECT_FALSE(fs::exists(PathOf("serverfunctions.module.js")));
  EXPECT_FALSE(Rewritten("serverfunctions.module.d.ts"));
}

} // namespace
