/*
 * Hosts are built, started, looked up by name and torn down here, with calls made through
 * connections in between. Starting a host turns its class registrations into method tables; a
 * connection prepares a command by resolving its text in those tables, and executing the command
 * obtains an instance according to the life cycle of the class. Connections and callers share
 * ownership of the tables, so these can outlive a stop or even the host, and much of the file
 * checks what stays usable then and when instances are disposed of.
 */
#include "server/DSServer.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "ServerTestSupport.h"

namespace server {
namespace {

using testing::TStartedHost;

// Gives the message of a server error, or a fixed text if nothing was thrown, so that a call that
// wrongly succeeds shows up as a failed comparison. Other exception types pass through.
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EDSServerError& e) {
    return e.what();
  }
  return "no error";
}

TEST(CallResolution, FindsMethodsWithoutRegardToCaseBlanksAndQuotes) {
  TStartedHost host;
  const auto tables = host.Server->Tables();
  struct Case {
    const char* CallText;
    const char* Alias; // nullptr: not found
    const char* Error;
  };
  // Case, blanks around the names and quotes do not matter, and text after the method name, such
  // as (1), is ignored. The error shows the name as it was understood: TServerMethods1 . Foo 'x'
  // is reported as TServerMethods1.Foo, and a doubled quote inside quotes as a single one. Text
  // that does not start with a name leaves it empty, so that message begins with a blank.
  const Case cases[] = {
      {"TServerMethods1.EchoString", "TServerMethods1.EchoString", nullptr},
      {"tservermethods1.echostring", "TServerMethods1.EchoString", nullptr},
      {"TSERVERMETHODS1.REVERSESTRING", "TServerMethods1.ReverseString", nullptr},
      {"TServerMethods1 . EchoString", "TServerMethods1.EchoString", nullptr},
      {" TServerMethods1\r\n.\tEchoString ", "TServerMethods1.EchoString", nullptr},
      {"TServerMethods1.\"EchoString\"", "TServerMethods1.EchoString", nullptr},
      {"\"TServerMethods1\".\"echostring\"", "TServerMethods1.EchoString", nullptr},
      {"TServerMethods1.EchoString(1)", "TServerMethods1.EchoString", nullptr},
      {"dsadmin.getplatformname", "DSAdmin.GetPlatformName", nullptr},
      {"DSMetadata.GetDSServerName", "DSMetadata.GetDSServerName", nullptr},
      {"TServerMethods1.Foo", nullptr,
       "TServerMethods1.Foo method not found in the server method list"},
      {"TServerMethods1.updateEchoString", nullptr,
       "TServerMethods1.updateEchoString method not found in the server method list"},
      {"TServerMethods1 . Foo 'x'", nullptr,
       "TServerMethods1.Foo method not found in the server method list"},
      {"TServerMethods1.\"Echo\"\"String\"", nullptr,
       "TServerMethods1.Echo\"String method not found in the server method list"},
      {"TServerMethods1.EchoString2", nullptr,
       "TServerMethods1.EchoString2 method not found in the server method list"},
      {"1TServerMethods1.EchoString", nullptr, " method not found in the server method list"},
      {"", nullptr, " method not found in the server method list"},
  };
  for (const auto& c : cases) {
    if (c.Alias)
      EXPECT_EQ(tables->Resolve(c.CallText).Alias, c.Alias) << c.CallText;
    else
      EXPECT_EQ(ErrorOf([&] { tables->Resolve(c.CallText); }), c.Error) << c.CallText;
  }
}

// The text resolved last is answered again without a lookup, but only from the tables it
// was looked up in: a host's new tables, or another host's, answer with their own entries.
TEST(CallResolution, AnswersAgainOnlyFromTheTablesAsked) {
  TStartedHost host;
  // Held to the end of the test so that the old entries stay alive after the restart and the
  // reference below remains valid.
  const auto first = host.Server->Tables();
  const TMethodEntry& echo = first->Resolve("TServerMethods1.EchoString");
  EXPECT_EQ(&echo, &first->Resolve("TServerMethods1.EchoString"));
  // Resolving another text in between replaces the remembered one, so the next check goes through
  // a lookup again and must still find the same entry.
  EXPECT_EQ(first->Resolve("TServerMethods1.ReverseString").Alias, "TServerMethods1.ReverseString");
  EXPECT_EQ(&echo, &first->Resolve("TServerMethods1.EchoString"));
  host.Server->Stop();
  host.Server->Start();
  const auto second = host.Server->Tables();
  ASSERT_NE(first, second);
  const TMethodEntry& again = second->Resolve("TServerMethods1.EchoString");
  // Both tables are alive here, so two entries cannot share an address and a different address
  // proves a different entry.
  EXPECT_NE(&echo, &again);
  EXPECT_TRUE(std::any_of(second->Methods().begin(), second->Methods().end(),
                          [&](const auto& method) { return method.get() == &again; }));
}

TEST(HostStart, BuildsTablesInOrderAndRegistersTheName) {
  // Without AutoStart, Loaded leaves the host stopped and its name unregistered until Start is
  // called.
  TDSServer server(TDSServer::TSettings{.Name = "StartOrder", .AutoStart = false});
  TDSServerClass registration(TDSServerClass::TSettings{
      .Name = "DSServerClass1", .Server = &server, .OnGetClass = [](auto&, auto& c) {
        c = &TServerMethods1::ServerClass();
      }});
  server.Loaded();
  EXPECT_FALSE(server.Started());
  EXPECT_FALSE(driver_registry::IsRegistered("StartOrder"));
  server.Start();
  server.Start(); // no effect
  ASSERT_TRUE(server.Started());
  EXPECT_TRUE(driver_registry::IsRegistered("StartOrder"));
  const auto tables = server.Tables();
  // The two administration classes come before the registered one, though the test registers just
  // TServerMethods1.
  ASSERT_EQ(tables->Classes().size(), 3u);
  EXPECT_EQ(tables->Classes()[0]->ClassName, "DSAdmin");
  EXPECT_TRUE(tables->Classes()[0]->IsAdminClass);
  EXPECT_EQ(tables->Classes()[1]->ClassName, "DSMetadata");
  EXPECT_EQ(tables->Classes()[2]->ClassName, "TServerMethods1");
  EXPECT_EQ(tables->Classes()[2]->UnitName, "ServerMethodsUnit1");
  EXPECT_EQ(tables->Classes()[2]->LifeCycle, "Session");
  EXPECT_EQ(tables->Classes()[2]->Registration, &registration);
  ASSERT_EQ(tables->Methods().size(), 31u + 16u + 2u);
  // The key is the alias in upper case, which is how a text in another case can find its method.
  EXPECT_EQ(tables->Methods().back()->SearchKey, "TSERVERMETHODS1.REVERSESTRING");

  const TMethodEntry& echo = tables->Resolve("TServerMethods1.EchoString");
  // The result is kept as the last parameter, after the declared ones, so EchoString has two.
  // Calls read their answer from that place.
  ASSERT_EQ(echo.Params.size(), 2u);
  EXPECT_EQ(echo.Params[0].Name, "Value");
  EXPECT_EQ(echo.Params[0].Direction, dcIn);
  EXPECT_EQ(echo.Params[0].DataType, 26);
  EXPECT_EQ(echo.Params[1].Name, "ReturnParameter");
  EXPECT_EQ(echo.Params[1].Direction, dcReturn);
  EXPECT_EQ(echo.Params[1].DataType, 26);

  server.Stop();
  EXPECT_FALSE(server.Started());
  EXPECT_FALSE(driver_registry::IsRegistered("StartOrder"));
  // The parameter rows come from the tables, and a stopped host no longer offers any.
  EXPECT_TRUE(server.GetServerMethodParameters().empty());
}

TEST(HostStart, FailsAndStaysStoppedOnABadRegistration) {
  struct Case {
    const char* Name;
    TGetClassEvent OnGetClass;
    bool SecondRegistration;
    const char* Error;
  };
  // The first two cases never yield a class, one for want of an event and one because its event
  // leaves the reference unset. The third registers the same class twice, so its first method,
  // EchoString, is already taken when the second registration is added.
  const Case cases[] = {
      {"event not set", nullptr, false,
       "OnGetClass event not set or it did not provide a class reference"},
      {"no class handed back", [](auto&, auto&) {}, false,
       "OnGetClass event not set or it did not provide a class reference"},
      {"same class twice", [](auto&, auto& c) { c = &TServerMethods1::ServerClass(); }, true,
       "TServerMethods1.EchoString method has already been added to the server method list"},
  };
  for (const auto& c : cases) {
    // With AutoStart on, Loaded starts the host itself, so the start error comes out of Loaded.
    TDSServer server(TDSServer::TSettings{.Name = "BadStart", .AutoStart = true});
    TDSServerClass first(
        TDSServerClass::TSettings{.Name = "A", .Server = &server, .OnGetClass = c.OnGetClass});
    // Declared after the server and the first registration, so it is destroyed, and its link
    // undone, before either of them.
    std::optional<TDSServerClass> second;
    if (c.SecondRegistration)
      second.emplace(
          TDSServerClass::TSettings{.Name = "B", .Server = &server, .OnGetClass = c.OnGetClass});
    EXPECT_EQ(ErrorOf([&] { server.Loaded(); }), c.Error) << c.Name;
    EXPECT_FALSE(server.Started()) << c.Name;
    EXPECT_FALSE(driver_registry::IsRegistered("BadStart")) << c.Name;
    // The failed host can still be found by its name, hence "is not started" and not "not found".
    EXPECT_EQ(ErrorOf([] { TDSServerConnection::Open("BadStart"); }),
              "Server BadStart is not started")
        << c.Name;
  }
}

TEST(HostRegistry, FindsTheEarliestLiveHostOfExactlyThatName) {
  auto first = std::make_unique<TStartedHost>("Session", "Registry1");
  TStartedHost second("Session", "Registry1");
  // Two live hosts have this name, and the one created first is found. Names are compared with
  // regard to case, unlike method names.
  EXPECT_EQ(TDSServer::FindServer("Registry1"), first->Server.get());
  EXPECT_EQ(TDSServer::FindServer("registry1"), nullptr);
  EXPECT_EQ(ErrorOf([] { TDSServerConnection::Open("registry1"); }), "Server registry1 not found");

  // A connection opened on the first host outlives it.
  auto connection = TDSServerConnection::Open("Registry1");
  // Destroys the first host while a connection to it is open. The lookup moves on to the second,
  // and the call below still succeeds on the old connection.
  first.reset();
  EXPECT_EQ(TDSServer::FindServer("Registry1"), second.Server.get());
  auto command = connection->Prepare("TServerMethods1.ReverseString");
  const TJSONString argument("ab");
  // The command is given a pointer, so the argument is declared in the same scope and lives past
  // Execute.
  command->Parameters()[0].SetJSON(&argument);
  command->Execute();
  // Index 0 is the argument Value and index 1 the result.
  EXPECT_EQ(command->Parameters()[1].GetJSON()->ToJSON(), R"("ba")");
}

// A module being built enters its host before starting it; calls meanwhile go on
// reaching the hosts that already run.
TEST(HostRegistry, ConnectionsPassOverAHostThatHasNotStartedYet) {
  // Created first, this host would win by age. Open prefers a started one and reports "is not
  // started" when it finds hosts of the name but none that runs.
  TDSServer building(TDSServer::TSettings{.Name = "Registry2", .AutoStart = false});
  EXPECT_EQ(ErrorOf([] { TDSServerConnection::Open("Registry2"); }),
            "Server Registry2 is not started");
  TStartedHost running("Session", "Registry2");
  auto connection = TDSServerConnection::Open("Registry2");
  auto command = connection->Prepare("TServerMethods1.ReverseString");
  const TJSONString argument("ab");
  command->Parameters()[0].SetJSON(&argument);
  command->Execute();
  EXPECT_EQ(command->Parameters()[1].GetJSON()->ToJSON(), R"("ba")");
}

TEST(HostRegistry, DriverNamesAreSharedBetweenHostsOfOneName) {
  auto first = std::make_unique<TStartedHost>("Session", "Driver1");
  TStartedHost second("Session", "Driver1");
  EXPECT_TRUE(driver_registry::IsRegistered("Driver1"));
  first.reset(); // unregisters the name whoever registered it
  EXPECT_FALSE(driver_registry::IsRegistered("Driver1"));
  // Opening looks for a running host, not for the driver name, so the second host is reachable
  // although its name is no longer registered.
  EXPECT_NO_THROW(TDSServerConnection::Open("Driver1"));
}

TEST(HostLinks, DestroyingEitherSideUndoesTheLink) {
  auto server = std::make_unique<TDSServer>(TDSServer::TSettings{.Name = "Links"});
  auto registration = std::make_unique<TDSServerClass>(TDSServerClass::TSettings{.Name = "R"});
  // Linked while it is constructed, before SetServer links the other one. The list is in order of
  // linking, not of creation.
  TDSServerClass other(TDSServerClass::TSettings{.Name = "O", .Server = server.get()});
  registration->SetServer(server.get());
  EXPECT_EQ(server->LinkedComponents(),
            (std::vector<TDSServerComponent*>{&other, registration.get()}));
  registration.reset();
  EXPECT_EQ(server->LinkedComponents(), (std::vector<TDSServerComponent*>{&other}));
  server.reset();
  // The server clears the pointer in the components still linked to it, so they are not left
  // pointing at a destroyed host.
  EXPECT_EQ(other.Server(), nullptr);
}

// Counts the instances a class registration creates and disposes of.
struct TInstanceLog {
  int Created = 0;
  int Destroyed = 0;
  int Prepared = 0;
};

// A started host with one registration whose callbacks count into Log. They capture this, so the
// object must not be moved or copied.
struct TLoggedHost {
  explicit TLoggedHost(std::string lifeCycle)
      : Registration(TDSServerClass::TSettings{
            .Name = "DSServerClass1",
            .Server = &Server,
            .LifeCycle = std::move(lifeCycle),
            .OnGetClass = [](auto&, auto& c) { c = &TServerMethods1::ServerClass(); },
            .OnCreateInstance =
                [this](const TServerClass&, std::unique_ptr<hosting::TComponent>& instance) {
                  // The callback has to hand back an instance through the reference; the count is
                  // taken here, so it shows how many the life cycle asked for.
                  ++Log.Created;
                  instance = std::make_unique<TServerMethods1>();
                },
            .OnDestroyInstance = [this](hosting::TComponent&) { ++Log.Destroyed; },
            .OnPrepare = [this](const TMethodEntry&) { ++Log.Prepared; }}) {
    Server.Start();
  }

  // Each round prepares a new command, so Prepared rises once per round, while Created depends on
  // the life cycle.
  void Run(TDSServerConnection& connection, int times = 1) {
    for (int i = 0; i < times; ++i)
      connection.Prepare("TServerMethods1.EchoString")->Execute();
  }

  // Order matters: Registration takes the address of Server when it is built, and both are
  // destroyed before Log, which the callbacks write to.
  TInstanceLog Log;
  TDSServer Server{TDSServer::TSettings{.Name = "LifeCycles", .AutoStart = false}};
  TDSServerClass Registration;
};

TEST(LifeCycle, SessionInstancesBelongToTheirConnection) {
  TLoggedHost host("Session");
  {
    TDSServerConnection a(host.Server), b(host.Server);
    host.Run(a, 3);
    host.Run(b);
    // Four calls on two connections: one instance per connection, but one preparation per call.
    EXPECT_EQ(host.Log.Created, 2);
    EXPECT_EQ(host.Log.Destroyed, 0);
    EXPECT_EQ(host.Log.Prepared, 4);
    // Closing disposes of the instance of this connection and leaves that of b alone. The next run
    // on a creates the third.
    a.Close();
    EXPECT_EQ(host.Log.Destroyed, 1);
    host.Run(a); // a closed connection starts afresh
    EXPECT_EQ(host.Log.Created, 3);
  }
  // One was disposed of by Close; leaving the block adds the second instance of a and the one of
  // b.
  EXPECT_EQ(host.Log.Destroyed, 3);
}

TEST(LifeCycle, ServerInstancesAreSharedUntilTheHostStops) {
  // An empty life cycle behaves like Server.
  for (const char* lifeCycle : {"Server", ""}) {
    TLoggedHost host(lifeCycle);
    {
      TDSServerConnection a(host.Server), b(host.Server);
      host.Run(a, 2);
      host.Run(b);
    }
    EXPECT_EQ(host.Log.Created, 1) << lifeCycle;
    // Both connections are gone, yet the shared instance remains: it belongs to the host's tables
    // and goes when the host stops.
    EXPECT_EQ(host.Log.Destroyed, 0) << lifeCycle;
    host.Server.Stop();
    EXPECT_EQ(host.Log.Destroyed, 1) << lifeCycle;
  }
}

TEST(LifeCycle, InvocationInstancesLiveForOneExecution) {
  TLoggedHost host("Invocation");
  TDSServerConnection connection(host.Server);
  auto command = connection.Prepare("TServerMethods1.EchoString");
  // Preparing creates nothing; each execution then creates its own instance and disposes of it,
  // even when the command is the same.
  EXPECT_EQ(host.Log.Created, 0);
  command->Execute();
  command->Execute();
  EXPECT_EQ(host.Log.Created, 2);
  EXPECT_EQ(host.Log.Destroyed, 2);
}

TEST(LifeCycle, UnknownTextFailsThePreparation) {
  // Life cycles are compared with regard to case, so session in lower case is unknown too. The
  // host starts regardless, and the error comes when a call is prepared, before an instance is
  // created.
  for (const char* lifeCycle : {"Foo", "session"}) {
    TLoggedHost host(lifeCycle);
    TDSServerConnection connection(host.Server);
    EXPECT_EQ(ErrorOf([&] { connection.Prepare("TServerMethods1.EchoString"); }),
              std::string("Unknown LifeCycle:  ") + lifeCycle);
    EXPECT_EQ(host.Log.Created, 0);
  }
}

TEST(LifeCycle, ServerInstancesSurviveAStopWhileACallHoldsTheTables) {
  TLoggedHost host("Server");
  auto connection = std::make_unique<TDSServerConnection>(host.Server);
  auto command = connection->Prepare("TServerMethods1.EchoString");
  host.Server.Stop();
  // The host is stopped, but the command was prepared before and still runs on the tables it was
  // resolved in.
  command->Execute();
  command.reset();
  connection->Close();
  // Close ends the use of the connection but does not let go of the tables; destroying the
  // connection does, and as the last holder it takes the shared instance with it.
  EXPECT_EQ(host.Log.Destroyed, 0); // the connection still holds the tables
  connection.reset();
  EXPECT_EQ(host.Log.Destroyed, 1);
}

// Without OnCreateInstance the class is constructed directly.
TEST(LifeCycle, MethodExceptionsReachTheCallerAndInstancesAreStillDisposed) {
  class TFailing : public hosting::TComponent {
  public:
    // Server methods take and return UTF-16 text, so the value is converted to UTF-8 for the error
    // message.
    std::u16string Fail(std::u16string Value) {
      throw EDSServerError("failed: " + Utf16ToUtf8(Value));
    }
    static const TServerClass& ServerClass() {
      // Static, because OnGetClass hands out its address and the host goes on using it after the
      // call.
      static const TServerClass Class =
          DeclareServerClass<TFailing>("TFailing", "Test").Method<&TFailing::Fail>("Fail", "Value");
      return Class;
    }
  };
  int destroyed = 0;
  TDSServer server(TDSServer::TSettings{.Name = "Failing", .AutoStart = false});
  TDSServerClass registration(
      TDSServerClass::TSettings{.Name = "R",
                                .Server = &server,
                                .LifeCycle = "Invocation",
                                .OnGetClass = [](auto&, auto& c) { c = &TFailing::ServerClass(); },
                                .OnDestroyInstance =
                                    [&](hosting::TComponent& instance) {
                                      // The callback sees the instance through its base class; the
                                      // cast shows that it is the object the host built from the
                                      // declared class.
                                      EXPECT_NE(dynamic_cast<TFailing*>(&instance), nullptr);
                                      ++destroyed;
                                    }});
  server.Start();
  TDSServerConnection connection(server);
  auto command = connection.Prepare("TFailing.Fail");
  const TJSONString argument("x");
  command->Parameters()[0].SetJSON(&argument);
  EXPECT_EQ(ErrorOf([&] { command->Execute(); }), "failed: x");
  // The exception must not skip the disposal that ends an invocation.
  EXPECT_EQ(destroyed, 1);
  // The failed call leaves the result unset, so a caller cannot mistake an old or partial value
  // for an answer.
  EXPECT_TRUE(command->Parameters()[1].IsNull());
}

} // namespace
} // namespace server

namespace server {
namespace {

TEST(Concurrency, CallsOnOneHostFromSeveralThreads) {
  for (const char* lifeCycle : {"Session", "Server", "Invocation"}) {
    TStartedHost host(lifeCycle, "Concurrent");
    // Atomic, because the four threads add to it without a lock.
    std::atomic<int> wrong = 0;
    std::vector<std::thread> threads;
    // Each thread gets its own copy of t, since the loop changes the variable while the threads
    // run. The number goes into the argument, so an answer that belongs to another thread's call
    // is noticed.
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          // A connection per call also exercises the lookup by name and the creation and disposal
          // of session instances in parallel.
          auto connection = TDSServerConnection::Open("Concurrent");
          auto command = connection->Prepare("TServerMethods1.ReverseString");
          const TJSONString argument("ab" + std::to_string(t));
          command->Parameters()[0].SetJSON(&argument);
          command->Execute();
          // Thread 2 sends ab2 and must get "2ba" back, with the quotes of the JSON text.
          if (command->Parameters()[1].GetJSON()->ToJSON() != "\"" + std::to_string(t) + "ba\"")
            ++wrong;
        }
      });
    // The threads use the host and the counter by reference, so they have to end before the count
    // is read and the host destroyed.
    for (auto& thread : threads)
      thread.join();
    EXPECT_EQ(wrong, 0) << lifeCycle;
  }
}

} // namespace
} // namespace server
