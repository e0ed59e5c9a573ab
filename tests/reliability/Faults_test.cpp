// Faults around a running server: a template that disappears, a client that
// resets mid-answer, a server method that throws, and a stop while every module
// instance is busy.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "ReliabilityTesting.h"
#include "app/Unit2.h"
#include "server/DBValue.h"
#include "server/DSHTTPWebDispatcher.h"
#include "server/DSServer.h"
#include "server/ServerClass.h"
#include "server/SessionManager.h"
#include "server/UnicodeText.h"
#include "support/BridgeTesting.h"
#include "support/WebTesting.h"
#include "web/WebModule.h"

namespace reliability {
namespace {

using webtesting::ParseReply;
using webtesting::TClient;
using webtesting::TReply;

// Holds calls inside a server method until opened.
class TGate {
public:
  // The count rises under the lock before the wait, so a thread in AwaitWaiting sees each arrival
  // as soon as this one sleeps and releases the lock. With the gate open the predicate holds at
  // once and the call runs straight through.
  void Pass() {
    std::unique_lock lock(FLock);
    ++FWaiting;
    FChanged.notify_all();
    FChanged.wait(lock, [this] { return FOpen; });
    --FWaiting;
  }
  void Open() {
    std::lock_guard lock(FLock);
    FOpen = true;
    FChanged.notify_all();
  }
  void Close() {
    std::lock_guard lock(FLock);
    FOpen = false;
  }
  // Counts only the calls inside Pass at this moment, not those that have left. After 60 seconds
  // it gives false, so a request that never arrives fails the test instead of hanging it.
  bool AwaitWaiting(int count) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, std::chrono::seconds(60), [&] { return FWaiting >= count; });
  }

private:
  std::mutex FLock;
  std::condition_variable FChanged;
  // Open from the start, so a test that never touches the gate can call Wait as a plain echo.
  bool FOpen = true;
  int FWaiting = 0;
};

// Global because the server creates the objects whose methods wait here, and the test has no
// handle on them. A test that closes the gate has to open it again, or the calls inside never
// return.
TGate Gate;

class TFaulty : public hosting::TComponent {
public:
  // The argument picks the kind of exception: two standard ones, a bare int, and for any other
  // text the server's own error carrying that text.
  std::u16string Fail(std::u16string Value) {
    const std::string text = server::Utf16ToUtf8(Value);
    if (text == "runtime")
      throw std::runtime_error("runtime failure");
    if (text == "memory")
      throw std::bad_alloc();
    // An int does not derive from std::exception, so a handler for that type alone would let it
    // through and end the thread, and with it the process.
    if (text == "number")
      throw 42;
    throw server::EDSServerError("failed: " + text);
  }
  std::u16string Wait(std::u16string Value) {
    Gate.Pass();
    return Value;
  }
  // The static is built once, on the first call, and lives to the end of the program, so the
  // pointer that OnGetClass hands out stays valid for every module instance.
  static const server::TServerClass& ServerClass() {
    static const server::TServerClass Class = server::DeclareServerClass<TFaulty>("TFaulty", "Test")
                                                  .Method<&TFaulty::Fail>("Fail", "Value")
                                                  .Method<&TFaulty::Wait>("Wait", "Value");
    return Class;
  }
};

// A web module whose only server class misbehaves on request.
class TFaultModule : public web::TWebModule {
public:
  // The order matters: the host comes first because the dispatcher and the server class both take
  // its address, and DoCreate runs last, when all three components are in place.
  TFaultModule() {
    auto& host =
        CreateComponent<server::TDSServer>(server::TDSServer::TSettings{.Name = "FaultServer"});
    server::TDSHTTPWebDispatcher::TSettings rest;
    rest.Server = &host;
    CreateComponent<server::TDSHTTPWebDispatcher>(rest);
    CreateComponent<server::TDSServerClass>(server::TDSServerClass::TSettings{
        .Name = "FaultClass",
        .Server = &host,
        .OnGetClass = [](server::TDSServerClass&, const server::TServerClass*& persistentClass) {
          persistentClass = &TFaulty::ServerClass();
        }});
    DoCreate();
  }
};

// The target goes in as it stands, so a caller has to encode spaces and the like itself.
std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

// One server takes all four failures in turn and then a normal call, so damage done by an earlier
// exception would show in a later answer.
TEST(Faults, MethodThatThrowsGivesTheErrorEnvelopeAndTheServerGoesOn) {
  webtesting::TTestServer server(hosting::WebModuleClassOf<TFaultModule>());
  struct Row {
    const char* argument;
    // An empty body means that only the status 500 is checked for that row, not that the answer
    // must be empty.
    std::string body;
  } rows[] = {
      {"x", R"({"error":"failed: x"})"},
      {"runtime", R"({"error":"runtime failure"})"},
      {"memory", ""},
      {"number", ""},
  };
  for (const Row& row : rows) {
    const TReply reply =
        ParseReply(server.Exchange(Get(std::string("/ds/rest/TFaulty/Fail/") + row.argument)));
    EXPECT_EQ(reply.StatusCode, 500) << row.argument;
    if (!row.body.empty()) {
      EXPECT_EQ(reply.Body, row.body) << row.argument;
    }
  }
  const TReply after = ParseReply(server.Exchange(Get("/ds/rest/TFaulty/Wait/fine")));
  EXPECT_EQ(after.StatusCode, 200);
  EXPECT_EQ(after.Body, R"({"result":["fine"]})");
  // The session manager is shared by the whole process, so sessions left here would still count in
  // the tests that follow.
  server::TDSSessionManager::Instance().TerminateAllSessions();
}

TEST(Faults, StopWhileEveryInstanceIsInAHandlerWaitsForThemAndEndsEveryThread) {
  constexpr int Busy = 32;
  webtesting::TTestServer server(hosting::WebModuleClassOf<TFaultModule>());
  Gate.Close();
  std::vector<std::unique_ptr<TClient>> clients;
  for (int i = 0; i < Busy; ++i) {
    clients.push_back(std::make_unique<TClient>(server.Port()));
    clients.back()->Send(Get("/ds/rest/TFaulty/Wait/" + std::to_string(i)));
    ASSERT_TRUE(Gate.AwaitWaiting(i + 1)) << "request " << i;
  }
  EXPECT_EQ(server.Handler().ActiveCount(), static_cast<size_t>(Busy));

  auto stopped = std::async(std::launch::async, [&] { server.Bridge().SetActive(false); });
  for (auto& client : clients)
    EXPECT_TRUE(client->ClosedByServer()) << "stop closes the waiting connections";
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "stop waits while handlers run";
  Gate.Open();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(server.Bridge().OpenConnectionCount(), 0u);
  EXPECT_EQ(server.Bridge().WorkerThreadCount(), 0u);
  EXPECT_EQ(server.Handler().ActiveCount(), 0u);
  EXPECT_EQ(server.Handler().CachedCount(), static_cast<size_t>(Busy));
  server::TDSSessionManager::Instance().TerminateAllSessions();
}

class RunningServerFaults : public ::testing::Test {
protected:
  // The server member is already running when these files are written, which is fine as no request
  // has been sent yet. The large file has 16 << 20, or 16777216, bytes, so its answer is still
  // under way when a client gives up after the first few.
  RunningServerFaults() {
    FTemplate = FDir.Write("app/templates/ReverseString.html", "home <#host>");
    FDir.Write("app/templates/ServerFunctionInvoker.html", "test page");
    FDir.Write("app/css/big.css", std::string(16 << 20, 'x'));
  }

  TReply Ask(const std::string& target) const { return ParseReply(FServer.Exchange(Get(target))); }

  // Declared before the server, so the directory exists before the server starts and outlives it:
  // members are destroyed in reverse order.
  TProgramDirectory FDir;
  std::string FTemplate;
  webtesting::TTestServer FServer{hosting::WebModuleClassOf<web::TWebModule2>()};
};

TEST_F(RunningServerFaults, TemplateThatDisappearsGivesTheErrorPageUntilItIsBack) {
  EXPECT_EQ(Ask("/").Body, "home localhost");

  std::filesystem::remove(FTemplate);
  const TReply missing = Ask("/");
  EXPECT_EQ(missing.StatusCode, 500);
  // The path stands in quotation marks, which the error page escapes for HTML, hence &quot; in the
  // expected text.
  EXPECT_NE(missing.Body.find("Cannot open file &quot;" + FTemplate + "&quot;."), std::string::npos)
      << missing.Body;

  // The file is back but holds 5000 characters without a line break, which is more than the
  // template reader takes in one line. The request fails again, for a different reason.
  FDir.Write("app/templates/ReverseString.html", std::string(5000, 'y'));
  const TReply tooLong = Ask("/ReverseString");
  EXPECT_EQ(tooLong.StatusCode, 500);
  EXPECT_NE(tooLong.Body.find("Line too long on line 1"), std::string::npos) << tooLong.Body;

  // The new text appears without a restart, so neither the old template nor the two failures were
  // remembered.
  FDir.Write("app/templates/ReverseString.html", "home again <#host>");
  const TReply back = Ask("/");
  EXPECT_EQ(back.StatusCode, 200);
  EXPECT_EQ(back.Body, "home again localhost");
}

TEST_F(RunningServerFaults, ClientThatResetsMidAnswerEndsOnlyItsOwnConnection) {
  for (int round = 0; round < 5; ++round) {
    const int fd = ConnectFrom("127.0.0.1", FServer.Port());
    ASSERT_GE(fd, 0);
    const std::string request = Get("/css/big.css");
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    char buffer[4096];
    // Waiting for the first bytes puts the reset in the middle of the answer: at most 4096 of more
    // than 16 million bytes have been read.
    ASSERT_GT(::recv(fd, buffer, sizeof buffer, 0), 0) << "the answer has begun";
    // Lingering switched on with a time of zero makes close drop unsent data and send a reset
    // instead of the normal end of a connection.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  // And one that resets before its request is complete.
  const int fd = ConnectFrom("127.0.0.1", FServer.Port());
  ASSERT_GE(fd, 0);
  ::send(fd, "GET /css/big.css HTTP/1.1\r\nHo", 29, MSG_NOSIGNAL);
  // The 29 bytes sent stop inside the name of the Host header, so this reset reaches a server that
  // is still reading the head.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);

  // The server notices a reset in its own time, so the count is polled until it reaches zero
  // instead of being read once.
  EXPECT_TRUE(WaitFor([&] { return FServer.Bridge().OpenConnectionCount() == 0; }))
      << FServer.Bridge().OpenConnectionCount() << " connections left";
  const TReply whole = Ask("/css/big.css");
  EXPECT_EQ(whole.StatusCode, 200);
  EXPECT_EQ(whole.Body.size(), static_cast<size_t>(16 << 20));
  EXPECT_EQ(FServer.Handler().ActiveCount(), 0u);
}

// Makes a directory unwritable for the test's life: immutable where the file system
// allows it (which holds even for root), else by its mode for a user that is not root.
class TUnwritableDirectory {
public:
  explicit TUnwritableDirectory(const std::string& path) : FPath(path) {
    // The descriptor stays open for the object's life, because the destructor needs it to take the
    // immutable flag off again.
    FFd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (FFd >= 0 && ::ioctl(FFd, FS_IOC_GETFLAGS, &flags) == 0) {
      // The flags are read first and one bit is added, so other attributes of the directory
      // survive.
      flags |= FS_IMMUTABLE_FL;
      FImmutable = ::ioctl(FFd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    // Mode bits do not stop root, so for root a chmod would report success and change nothing that
    // matters. In that case the object stays without effect and Unwritable tells the test so.
    if (!FImmutable && ::geteuid() != 0)
      FModeChanged = ::chmod(path.c_str(), 0555) == 0;
  }
  // Undoes only what the constructor managed to do. It has to run before the directory is cleaned
  // up, since entries of an immutable directory cannot be removed even by root.
  ~TUnwritableDirectory() {
    int flags = 0;
    if (FImmutable && ::ioctl(FFd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(FFd, FS_IOC_SETFLAGS, &flags);
    }
    if (FModeChanged)
      ::chmod(FPath.c_str(), 0755);
    if (FFd >= 0)
      ::close(FFd);
  }
  bool Unwritable() const { return FImmutable || FModeChanged; }

private:
  std::string FPath;
  int FFd = -1;
  bool FImmutable = false;
  bool FModeChanged = false;
};

// Files beyond a few bytes cannot grow, as on a full disk, for the test's life.
class TFullDisk {
public:
  TFullDisk() {
    // Passing the file size limit raises SIGXFSZ, which by default ends the process. With the
    // signal ignored, the write fails with an error that the server can handle.
    FOldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &FOld);
    rlimit tiny = FOld;
    // Only the soft limit drops, so the destructor may raise it again without privileges. It holds
    // for the whole process and so reaches the server's threads too; a file can take its first 64
    // bytes and then fails partway.
    tiny.rlim_cur = 64;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
  }
  ~TFullDisk() {
    ::setrlimit(RLIMIT_FSIZE, &FOld);
    // Comes after the limit is restored; the other way round, a write in between could still end
    // the process.
    std::signal(SIGXFSZ, FOldHandler);
  }

private:
  rlimit FOld{};
  void (*FOldHandler)(int) = SIG_DFL;
};

// A missing file reads as an empty string, which also differs from the old content, so a proxy
// lost in a failed refresh is noticed.
std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ProxyRefreshFaults : public RunningServerFaults {
protected:
  // The base class has already set up the directory and the server. The proxy is dated back after
  // it is written, because writing sets its time to now.
  ProxyRefreshFaults() {
    FDir.Write("app/restdesk", "the executable");
    FProxy = FDir.Write("app/js/serverfunctions.js", "old proxy");
    MakeStale();
  }
  // Older than the executable, so the next request refreshes it.
  void MakeStale() const {
    const timespec times[2] = {{946684800, 0}, {946684800, 0}};
    ::utimensat(AT_FDCWD, FProxy.c_str(), times, 0);
  }
  // One entry means the proxy alone; a temporary file left behind by a refresh would make it two.
  size_t EntriesInJs() const {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(FDir.App() + "/js"))
      ++count;
    return count;
  }
  // A failed refresh: the error page, the old file untouched, nothing left beside it.
  void ExpectFailedRefresh(const char* fault) const {
    // The request itself sets off the refresh, so no separate trigger is needed. The answer must
    // be the error page and not the stale proxy.
    const TReply reply = Ask("/js/serverfunctions.js");
    EXPECT_EQ(reply.StatusCode, 500) << fault;
    EXPECT_NE(reply.Body.find("Internal Application Error"), std::string::npos) << fault;
    EXPECT_EQ(ReadFile(FProxy), "old proxy") << fault;
    EXPECT_EQ(EntriesInJs(), 1u) << fault;
  }
  // The next request refreshes and serves the new file.
  void ExpectRefresh(const char* fault) const {
    const TReply reply = Ask("/js/serverfunctions.js");
    EXPECT_EQ(reply.StatusCode, 200) << fault;
    EXPECT_NE(reply.Body.find("JSProxyClassList"), std::string::npos) << fault;
    EXPECT_NE(ReadFile(FProxy), "old proxy") << fault;
    EXPECT_EQ(EntriesInJs(), 1u) << fault;
  }

  std::string FProxy;
};

TEST_F(ProxyRefreshFaults, UnwritableDirectoryGivesTheErrorPageAndKeepsTheOldFile) {
  {
    // The inner block ends the fault before ExpectRefresh runs. Leaving through the skip also runs
    // the destructor, so the directory is restored on that path too.
    TUnwritableDirectory unwritable(FDir.App() + "/js");
    if (!unwritable.Unwritable())
      GTEST_SKIP() << "no way to make a directory unwritable here";
    ExpectFailedRefresh("unwritable directory");
    // The second request shows that a failed attempt does not make the old file count as fresh:
    // the refresh is tried, and fails, again.
    ExpectFailedRefresh("unwritable directory, asked again");
  }
  ExpectRefresh("writable again");
}

TEST_F(ProxyRefreshFaults, FullDiskGivesTheErrorPageAndKeepsTheOldFile) {
  {
    // The directory stays writable here, so a new file can be created and the failure comes while
    // its content is written. The count of entries then shows whether the partial file was cleared
    // away.
    TFullDisk full;
    ExpectFailedRefresh("full disk");
  }
  ExpectRefresh("room again");
}

} // namespace
} // namespace reliability
