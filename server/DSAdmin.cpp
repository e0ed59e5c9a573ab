/*
 * Implements the server's built-in classes: channel methods in front of the process-wide
 * TChannelManager, and admin methods that turn the server's tables into JSON or table readers.
 * Channel calls convert their UTF-16 arguments to UTF-8 and hand them on; both consume methods
 * meet in one helper, which registers the callback first and then parks the request or blocks the
 * thread until a delivery comes. The admin methods read Tables() afresh on each call and give the
 * caller ownership of what they build. The ServerClass functions describe the classes to the host
 * and chain them through Inherits, so a derived class also carries its base's methods. Methods
 * without an implementation raise through NotSupported.
 */
#include "server/DSAdmin.h"

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "hosting/PendingAnswer.h"
#include "server/ChannelManager.h"
#include "server/DSServer.h"
#include "server/SessionManager.h"
#include "server/UnicodeText.h"

namespace server {

namespace {

constexpr const char* UnitName = "DSAdmin";

// Makes every column Text, so a table that needs an integer column has to build its own column
// list, as GetServerMethodParameters does. The rows added later must give their cells in the order
// of these columns.
std::unique_ptr<TDBReader> MakeTable(std::string name, std::initializer_list<const char*> columns) {
  std::vector<TDBColumn> list;
  for (const char* column : columns)
    list.push_back({column, TDBColumnType::Text});
  return std::make_unique<TDBReader>(std::move(name), std::move(list));
}

// dcIn, and any value without a case of its own, leaves the switch and comes out as "In".
const char* DirectionName(TDirectionCode direction) {
  switch (direction) {
  case dcOut:
    return "Out";
  case dcInOut:
    return "InOut";
  case dcReturn:
    return "Return";
  case dcIn:
    break;
  }
  return "In";
}

// Gives one parameter's entry for DescribeMethod, such as {"direction":"InOut","type":T}, where T
// is the type name held in the tables.
std::unique_ptr<TJSONObject> DescribeParameter(const char* direction, const std::string& type) {
  auto description = std::make_unique<TJSONObject>();
  description->AddPair("direction", std::make_unique<TJSONString>(direction));
  description->AddPair("type", std::make_unique<TJSONString>(type));
  return description;
}

} // namespace

// ---- Channel methods: the process's channel manager behind them ----

void TDSChannelBase::NotSupported(const char* methodName) const {
  // Always throws. Callers with a non-void return type end with this call and have no return
  // statement, so letting it return would make them run off their end, which is undefined
  // behaviour. The message joins class and method: with FClassName "DSAdmin" and "FindPackages" it
  // begins "DSAdmin.FindPackages".
  throw EDSServerError(FClassName + "." + methodName + " is not supported by this server");
}

namespace {

// An absent message becomes the JSON text null, so the manager gets valid JSON text even when the
// caller passed no value.
std::string JSONText(const TJSONValue* value) {
  return value ? value->ToJSON() : "null";
}

// Reads the session bound to the current thread, so it has to run on the thread that serves the
// request. Without a session the text is empty, and the caller then leaves the header out.
std::string SessionPragma() {
  const auto& session = TDSSessionManager::GetThreadSession();
  if (!session)
    return {};
  return "dssession=" + std::string(session->Id()) +
         ",dssessionexpires=" + std::to_string(session->ExpiresIn());
}

// A consume request: registers the callback, then answers with the client's next
// message, or after the time-out with {"pollAgain":true}. Asked for text/event-stream,
// it streams every message instead. Parked where the server can park it, so that no
// thread waits; else this thread waits.
std::unique_ptr<TJSONValue> Consume(const std::u16string& channelName,
                                    const std::u16string& clientManagerId,
                                    const std::u16string& callbackId,
                                    const std::u16string& securityToken, int32_t timeoutMs,
                                    const TJSONValue* responseData) {
  TChannelManager& manager = TChannelManager::Instance();
  // These are copies owned by this call; the cancel handlers below copy client again, because they
  // can run after this function has returned.
  const std::string client = Utf16ToUtf8(clientManagerId);
  const std::string token = Utf16ToUtf8(securityToken);
  const auto& session = TDSSessionManager::GetThreadSession();
  // Registration comes before any Wait, so the callback is already known to the manager when this
  // client starts to wait. Without a session the session id is passed as an empty string.
  manager.Register(Utf16ToUtf8(channelName), client, Utf16ToUtf8(callbackId), token,
                   session ? std::string(session->Id()) : std::string());
  // A missing argument and JSON null both become empty text, while any other value, even false or
  // 0, goes on as its JSON text. A client therefore can't hand in null as a response distinct from
  // no response.
  const std::string response =
      responseData && responseData->Kind() != TJSONKind::Null ? responseData->ToJSON() : "";
  // Zero and negative time-outs select the configured PollTimeout; ConsumeClientChannel relies on
  // this by passing 0. A Timeout of 5000 waits five seconds.
  const auto wait =
      timeoutMs > 0 ? std::chrono::milliseconds(timeoutMs) : manager.Settings().PollTimeout;
  // Fixed once as a point in time, so registering and parking don't lengthen the wait. The parked
  // and the blocking path share it; the stream has no deadline.
  const auto deadline = TChannelClock::now() + wait;
  const hosting::TWebRequest* request = hosting::CurrentWebRequest();
  // A substring test, so "text/html, text/event-stream" counts as well. stream can be true only
  // when request is non-null, which is why the streaming branch may use request without another
  // check.
  const bool stream = request && request->Accept().find("text/event-stream") != std::string::npos;
  // A null result means the request can't be parked. Both branches below are then skipped, and
  // even a client that asked for an event stream gets a single message from the blocking path.
  auto pending = hosting::ParkRequest();
  if (pending && stream) {
    // Stays at NotResuming unless the client sends a usable Last-Event-ID, the header an
    // event-stream client repeats when it reconnects.
    uint64_t after = TChannelManager::NotResuming;
    const std::string last = request->GetHeader("Last-Event-ID");
    uint64_t value = 0;
    // The whole header must be one unsigned decimal number: "42" resumes after 42, while "42x",
    // "-1", " 42", an empty header or a number beyond 64 bits leaves after at NotResuming.
    const auto [end, error] = std::from_chars(last.data(), last.data() + last.size(), value);
    if (!last.empty() && error == std::errc() && end == last.data() + last.size())
      after = value; // 0: from the oldest message kept
    // The headers and the retry line go out before Wait is called. The callback exists only from
    // Wait on, so no event can get ahead of them.
    pending->StartStream([](hosting::TWebResponse& r) {
      r.SetContentType("text/event-stream; charset=UTF-8");
      r.SetCustomHeader("Cache-Control", "no-cache");
      r.SetCustomHeader("X-Accel-Buffering", "no"); // a proxy must pass each event on at once
    });
    // In the event-stream format this asks the client to wait 2000 ms before it reconnects; the
    // blank line ends the block.
    pending->Send("retry: 2000\n\n");
    // Unlike the two other Wait calls, this one passes true and an unlimited deadline, so the same
    // callback serves one message after another. It also passes after, so a reconnecting client
    // continues from where it stopped. The callback holds its own copy of pending, which it needs
    // because this function returns long before the stream ends.
    const uint64_t id = manager.Wait(
        client, token,
        [pending](const TChannelDelivery& delivery) {
          // A Released delivery is not written to the client: it ends the stream. Every other kind
          // is sent as one event.
          if (delivery.Kind == TChannelDelivery::Released)
            pending->End();
          else
            pending->Send(DeliveryEventText(delivery));
        },
        TChannelClock::time_point::max(), true, after, response);
    // Set after Wait because it needs the id that Wait returns. That id together with client names
    // this one waiter, so other waits of the same client are not the ones cancelled.
    pending->OnCancel([client, id] { TChannelManager::Instance().Cancel(client, id); });
    // The messages travel through pending; this null only fills the return type.
    return std::make_unique<TJSONNull>();
  }
  if (pending) {
    const uint64_t id = manager.Wait(
        client, token,
        [pending, pragma = SessionPragma()](const TChannelDelivery& delivery) {
          // The method's return value no longer carries the answer, so the callback writes the
          // full reply itself, including the result envelope. After a time-out the body is
          // {"result":[{"pollAgain":true}]}.
          pending->Answer([&](hosting::TWebResponse& r) {
            r.SetStatusCode(hosting::status::OK);
            r.SetContentType("application/json; charset=UTF-8");
            if (!pragma.empty())
              r.SetCustomHeader(hosting::header::Pragma, pragma);
            r.SetContent("{\"result\":[" + DeliveryJSON(delivery) + "]}");
          });
        },
        deadline, false, TChannelManager::NotResuming, response);
    pending->OnCancel([client, id] { TChannelManager::Instance().Cancel(client, id); });
    return std::make_unique<TJSONNull>();
  }
  // Shared between this thread and the delivery callback. The callback keeps its own reference, so
  // the mutex and condition variable still exist while it finishes unlocking, even if this thread
  // has already woken and returned.
  struct TResult {
    std::mutex Lock;
    std::condition_variable Done;
    std::optional<std::string> Text;
  };
  auto result = std::make_shared<TResult>();
  // Called without holding result->Lock, so a callback that runs at once, inside Wait, can take
  // the lock without a deadlock.
  manager.Wait(
      client, token,
      [result](const TChannelDelivery& delivery) {
        std::lock_guard lock(result->Lock);
        result->Text = DeliveryJSON(delivery);
        result->Done.notify_all();
      },
      deadline, false, TChannelManager::NotResuming, response);
  std::unique_lock lock(result->Lock);
  // The test on Text covers a delivery that came before this line as well as spurious wake-ups.
  // The wait has no time limit of its own: it ends because the manager also makes a delivery when
  // the deadline passes.
  result->Done.wait(lock, [&] { return result->Text.has_value(); });
  // Here the delivery goes back as the method's plain return value, without the envelope that the
  // parked path writes itself.
  return ParseJSONValue(*result->Text);
}

} // namespace

std::unique_ptr<TJSONValue> TDSChannelBase::ConsumeClientChannel(std::u16string ChannelName,
                                                                 std::u16string ClientManagerId,
                                                                 std::u16string CallbackId,
                                                                 std::u16string SecurityToken,
                                                                 const TJSONValue* ResponseData) {
  return Consume(ChannelName, ClientManagerId, CallbackId, SecurityToken, 0, ResponseData);
}

std::unique_ptr<TJSONValue> TDSChannelBase::ConsumeClientChannelTimeout(
    std::u16string ChannelName, std::u16string ClientManagerId, std::u16string CallbackId,
    std::u16string SecurityToken, int32_t Timeout, const TJSONValue* ResponseData) {
  return Consume(ChannelName, ClientManagerId, CallbackId, SecurityToken, Timeout, ResponseData);
}

// The parameters are unnamed because nothing reads them. This method and the others that only
// raise carry the NotOffered mark in ServerClass, so giving one a working body also means taking
// that mark off.
bool TDSChannelBase::ConnectClientChannel(std::u16string, std::u16string, std::u16string,
                                          std::u16string, const TDBCallback*) {
  NotSupported("ConnectClientChannel");
}

bool TDSChannelBase::ConnectClientChannelTimeout(std::u16string, std::u16string, std::u16string,
                                                 std::u16string, const TDBCallback*, int32_t) {
  NotSupported("ConnectClientChannelTimeout");
}

// ChannelId goes to the manager as the client's id, the same role ClientManagerId has in the
// consume methods.
bool TDSChannelBase::CloseClientChannel(std::u16string ChannelName, std::u16string ChannelId,
                                        std::u16string SecurityToken) {
  return TChannelManager::Instance().Close(Utf16ToUtf8(ChannelName), Utf16ToUtf8(ChannelId),
                                           Utf16ToUtf8(SecurityToken));
}

bool TDSChannelBase::RegisterClientCallback(std::u16string, std::u16string, std::u16string,
                                            std::u16string, const TDBCallback*) {
  NotSupported("RegisterClientCallback");
}

// Makes the same registration as a consume request, but without waiting for a message. It returns
// true whenever Register comes back, so a failure can reach the caller only as an exception.
bool TDSChannelBase::RegisterClientCallbackServer(std::u16string ChannelName,
                                                  std::u16string ChannelId,
                                                  std::u16string CallbackId,
                                                  std::u16string SecurityToken) {
  const auto& session = TDSSessionManager::GetThreadSession();
  TChannelManager::Instance().Register(Utf16ToUtf8(ChannelName), Utf16ToUtf8(ChannelId),
                                       Utf16ToUtf8(CallbackId), Utf16ToUtf8(SecurityToken),
                                       session ? std::string(session->Id()) : std::string());
  return true;
}

bool TDSChannelBase::UnregisterClientCallback(std::u16string ChannelName, std::u16string ChannelId,
                                              std::u16string CallbackId,
                                              std::u16string SecurityToken) {
  return TChannelManager::Instance().Unregister(Utf16ToUtf8(ChannelName), Utf16ToUtf8(ChannelId),
                                                Utf16ToUtf8(CallbackId),
                                                Utf16ToUtf8(SecurityToken));
}

// The manager returns a number, and anything above zero counts as success; a broadcast for which
// it returns 0 gives false. A null Msg is sent as JSON null.
bool TDSChannelBase::BroadcastToChannel(std::u16string ChannelName, const TJSONValue* Msg) {
  return TChannelManager::Instance().Broadcast(Utf16ToUtf8(ChannelName), JSONText(Msg)) > 0;
}

bool TDSChannelBase::BroadcastObjectToChannel(std::u16string, const TObject*) {
  NotSupported("BroadcastObjectToChannel");
}

// Response is optional. When it is null the manager is told so by a null answer pointer; otherwise
// it is set on both outcomes, to the parsed answer after a successful send and to JSON null after
// a failed one, so the caller never finds it untouched.
bool TDSChannelBase::NotifyCallback(std::u16string ChannelName, std::u16string ClientId,
                                    std::u16string CallbackId, const TJSONValue* Msg,
                                    std::unique_ptr<TJSONValue>* Response) {
  std::string answer;
  const bool sent = TChannelManager::Instance().Notify(
      Utf16ToUtf8(ChannelName), Utf16ToUtf8(ClientId), Utf16ToUtf8(CallbackId), JSONText(Msg),
      Response ? &answer : nullptr);
  if (Response)
    *Response = sent ? ParseJSONValue(answer) : std::make_unique<TJSONNull>();
  return sent;
}

bool TDSChannelBase::NotifyObject(std::u16string, std::u16string, std::u16string, const TObject*,
                                  std::unique_ptr<TObject>*) {
  NotSupported("NotifyObject");
}

// The descriptor is built on the first call and shared from then on; C++ makes that first
// construction thread-safe. After each method name come the parameter names in the order of the
// C++ signature, output parameters such as Response included. NotOffered applies to the Method
// just before it, so the two must stay together when entries are moved.
const TServerClass& TDSChannelBase::ServerClass() {
  using T = TDSChannelBase;
  static const TServerClass Class =
      DeclareServerClass<T>("TDSChannelBase", UnitName)
          .Method<&T::ConsumeClientChannel>("ConsumeClientChannel", "ChannelName",
                                            "ClientManagerId", "CallbackId", "SecurityToken",
                                            "ResponseData")
          .Method<&T::ConsumeClientChannelTimeout>("ConsumeClientChannelTimeout", "ChannelName",
                                                   "ClientManagerId", "CallbackId", "SecurityToken",
                                                   "Timeout", "ResponseData")
          .Method<&T::ConnectClientChannel>("ConnectClientChannel", "ChannelName", "ChannelId",
                                            "CallbackId", "SecurityToken", "ChannelCallback")
          .NotOffered()
          .Method<&T::ConnectClientChannelTimeout>("ConnectClientChannelTimeout", "ChannelName",
                                                   "ChannelId", "CallbackId", "SecurityToken",
                                                   "ChannelCallback", "Timeout")
          .NotOffered()
          .Method<&T::CloseClientChannel>("CloseClientChannel", "ChannelName", "ChannelId",
                                          "SecurityToken")
          .Method<&T::RegisterClientCallback>("RegisterClientCallback", "ChannelName", "ChannelId",
                                              "CallbackId", "SecurityToken", "ChannelCallback")
          .NotOffered()
          .Method<&T::RegisterClientCallbackServer>("RegisterClientCallbackServer", "ChannelName",
                                                    "ChannelId", "CallbackId", "SecurityToken")
          .Method<&T::UnregisterClientCallback>("UnregisterClientCallback", "ChannelName",
                                                "ChannelId", "CallbackId", "SecurityToken")
          .Method<&T::BroadcastToChannel>("BroadcastToChannel", "ChannelName", "Msg")
          .Method<&T::BroadcastObjectToChannel>("BroadcastObjectToChannel", "ChannelName", "Msg")
          .NotOffered()
          .Method<&T::NotifyCallback>("NotifyCallback", "ChannelName", "ClientId", "CallbackId",
                                      "Msg", "Response")
          .Method<&T::NotifyObject>("NotifyObject", "ChannelName", "ClientId", "CallbackId", "Msg",
                                    "Response")
          .NotOffered();
  return Class;
}

// ---- Shared by both built-in classes ----

std::u16string TDSAdminBase::GetDSServerName() {
  return Utf8ToUtf16(Tables().ServerName());
}

// Building this descriptor first builds the one of TDSChannelBase, which it refers to. Neither of
// these two bases has a Factory; only the concrete classes below do.
const TServerClass& TDSAdminBase::ServerClass() {
  using T = TDSAdminBase;
  static const TServerClass Class = DeclareServerClass<T>("TDSAdminBase", UnitName)
                                        .Inherits(TDSChannelBase::ServerClass())
                                        .Method<&T::GetDSServerName>("GetDSServerName");
  return Class;
}

// ---- DSAdmin ----

std::string BuildPlatformName() {
#if defined(_WIN64)
  // _WIN64 has to be tested first, because 64-bit Windows builds define _WIN32 too. The name tells
  // what the program was built for, not the machine it runs on: a 32-bit build on 64-bit Windows
  // still gives "win32".
  return "win64";
#elif defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return sizeof(void*) == 8 ? "osx64" : "osx32";
#elif defined(__ANDROID__)
  // Must come before the Linux test, since Android compilers define __linux__ as well. The pointer
  // size tells 64-bit from 32-bit builds.
  return sizeof(void*) == 8 ? "android64" : "android";
#elif defined(__linux__)
  return sizeof(void*) == 8 ? "linux64" : "linux32";
#else
  return "unknown";
#endif
}

std::u16string DSAdmin::GetPlatformName() {
  return Utf8ToUtf16(BuildPlatformName());
}

// Nothing is cached between calls, so there is nothing to clear.
bool DSAdmin::ClearResources() {
  return true;
}

std::unique_ptr<TDBReader> DSAdmin::FindPackages() {
  NotSupported("FindPackages");
}

std::unique_ptr<TDBReader> DSAdmin::FindClasses(std::u16string, std::u16string) {
  NotSupported("FindClasses");
}

std::unique_ptr<TDBReader> DSAdmin::FindMethods(std::u16string, std::u16string, std::u16string) {
  NotSupported("FindMethods");
}

void DSAdmin::CreateServerClasses(const TDBReader*) {
  NotSupported("CreateServerClasses");
}
void DSAdmin::DropServerClasses(const TDBReader*) {
  NotSupported("DropServerClasses");
}
void DSAdmin::CreateServerMethods(const TDBReader*) {
  NotSupported("CreateServerMethods");
}
void DSAdmin::DropServerMethods(const TDBReader*) {
  NotSupported("DropServerMethods");
}

// Null for no rule, as the tables have always shown it.
static TDBCell RoleNameOf(const TRoleRule& rule) {
  if (rule.Empty())
    return std::monostate{};
  return rule.Text();
}

// PackageName is null in every row. RoleName shows the rule set on the class; rules set on single
// methods appear in GetServerMethods.
std::unique_ptr<TDBReader> DSAdmin::GetServerClasses() {
  auto table = MakeTable("ClassTable", {"PackageName", "ClassName", "RoleName", "LifeCycle"});
  for (const auto& entry : Tables().Classes())
    table->AddRow(
        {std::monostate{}, entry->ClassName, RoleNameOf(entry->Class->Roles()), entry->LifeCycle});
  return table;
}

std::unique_ptr<TJSONArray> DSAdmin::ListClasses() {
  auto list = std::make_unique<TJSONArray>();
  for (const auto& entry : Tables().Classes())
    list->Add(entry->ClassName);
  return list;
}

// The single key of the result is the name exactly as the caller wrote it, not the registered
// spelling. An unknown class is no error: asking for "Foo" gives {"Foo":null}.
std::unique_ptr<TJSONObject> DSAdmin::DescribeClass(std::u16string ClassName) {
  auto result = std::make_unique<TJSONObject>();
  // The lookup has to come before either AddPair, since both move ClassName away and leave it
  // unusable.
  const TClassEntry* entry = Tables().FindClass(Utf16ToUtf8(ClassName));
  if (!entry) {
    result->AddPair(std::move(ClassName), std::make_unique<TJSONNull>());
    return result;
  }
  auto methods = std::make_unique<TJSONArray>();
  // Compares entry addresses rather than names, so it picks the methods whose row in the tables
  // points to this very class entry. They are listed by alias.
  for (const auto& method : Tables().Methods())
    if (method->Class == entry)
      methods->Add(method->Alias);
  auto description = std::make_unique<TJSONObject>();
  description->AddPair("LifeCycle", std::make_unique<TJSONString>(entry->LifeCycle));
  description->AddPair("methods", std::move(methods));
  result->AddPair(std::move(ClassName), std::move(description));
  return result;
}

// Lists the aliases of one class, or of all classes when ClassName is empty, because every key
// starts with an empty prefix. An unknown class gives an empty array, not an error.
std::unique_ptr<TJSONArray> DSAdmin::ListMethods(std::u16string ClassName) {
  // The name is put in upper case to match the form of SearchKey, so "dsadmin" becomes "DSADMIN.".
  // The dot ends the class name: without it "DSAdmin" would also match the methods of a class
  // called "DSAdmin2".
  const std::string prefix =
      ClassName.empty() ? std::string() : UpperCase(Utf16ToUtf8(ClassName)) + ".";
  auto list = std::make_unique<TJSONArray>();
  for (const auto& method : Tables().Methods())
    if (method->SearchKey.starts_with(prefix))
      list->Add(method->Alias);
  return list;
}

// Follows DescribeClass: the key is the name as the caller wrote it, and an unknown method gives
// null under that key. The name is put in upper case for the lookup, so its case doesn't matter,
// and it must be read before AddPair moves it away.
std::unique_ptr<TJSONObject> DSAdmin::DescribeMethod(std::u16string ServerMethodName) {
  auto result = std::make_unique<TJSONObject>();
  const TMethodEntry* method = Tables().FindByKey(UpperCase(Utf16ToUtf8(ServerMethodName)));
  if (!method) {
    result->AddPair(std::move(ServerMethodName), std::make_unique<TJSONNull>());
    return result;
  }
  auto description = std::make_unique<TJSONObject>();
  // Each parameter becomes a pair under its own name, but the return value always goes under
  // "Result", whatever its entry is called. ListMethods, for example, is described with the keys
  // "ClassName" and "Result".
  for (const auto& param : method->Params) {
    if (param.Direction == dcReturn)
      description->AddPair("Result", DescribeParameter("Return", param.TypeName));
    else
      description->AddPair(param.Name,
                           DescribeParameter(DirectionName(param.Direction), param.TypeName));
  }
  result->AddPair(std::move(ServerMethodName), std::move(description));
  return result;
}

// RoleName comes from the method's own declaration. A rule set only on the class doesn't show here
// but in GetServerClasses.
std::unique_ptr<TDBReader> DSAdmin::GetServerMethods() {
  auto table =
      MakeTable("MethodTable", {"MethodAlias", "ServerClassName", "MethodName", "RoleName"});
  for (const auto& method : Tables().Methods())
    table->AddRow({method->Alias, method->Class->ClassName, method->MethodName,
                   RoleNameOf(method->Decl->Roles)});
  return table;
}

// The columns are listed by hand because the last three hold integers, which MakeTable can't
// declare.
std::unique_ptr<TDBReader> DSAdmin::GetServerMethodParameters() {
  std::vector<TDBColumn> columns = {
      {"MethodAlias", TDBColumnType::Text},
      {"ServerClassName", TDBColumnType::Text},
      {"MethodName", TDBColumnType::Text},
      {"Name", TDBColumnType::Text},
      {"ParameterTypeName", TDBColumnType::Text},
      {"ParameterTypeUnit", TDBColumnType::Text},
      {"ParameterDirection", TDBColumnType::Int32},
      {"DBType", TDBColumnType::Int32},
      {"DBParameterDirection", TDBColumnType::Int32},
  };
  auto table = std::make_unique<TDBReader>("MethodParametersTable", std::move(columns));
  for (const auto& row : Tables().MethodParameters()) {
    // A return row without a DBType stands for a method that returns nothing. Its type name and
    // unit become null, while the row itself and its directions stay. An ordinary parameter
    // without a DBType keeps its type name and unit and has null only in the DBType column.
    const bool noResult = !row.DBType && row.ParameterDirection == dcReturn;
    // The cells must follow the column list above, in order and in type. The optional fields are
    // read only after a test, and an empty one gives a null cell.
    table->AddRow({row.MethodAlias, row.ServerClassName, row.MethodName,
                   row.Name ? TDBCell(*row.Name) : TDBCell(std::monostate{}),
                   noResult ? TDBCell(std::monostate{}) : TDBCell(row.ParameterTypeName),
                   noResult ? TDBCell(std::monostate{}) : TDBCell(row.ParameterTypeUnit),
                   row.ParameterDirection,
                   row.DBType ? TDBCell(*row.DBType) : TDBCell(std::monostate{}),
                   row.DBParameterDirection});
  }
  return table;
}

std::unique_ptr<TDBConnection> DSAdmin::GetConnection(std::u16string) {
  NotSupported("GetConnection");
}

std::unique_ptr<TDBReader> DSAdmin::GetDatabaseConnectionProperties() {
  NotSupported("GetDatabaseConnectionProperties");
}

// Inherits adds the server name and channel methods to those listed here. The factory passes the
// server's tables to each new object, and the methods above read them through Tables().
const TServerClass& DSAdmin::ServerClass() {
  using T = DSAdmin;
  static const TServerClass Class =
      DeclareServerClass<T>("DSAdmin", UnitName)
          .Inherits(TDSAdminBase::ServerClass())
          .Factory([](const TDSServerTables& tables) { return std::make_unique<T>(tables); })
          .Method<&T::GetPlatformName>("GetPlatformName")
          .Method<&T::ClearResources>("ClearResources")
          .Method<&T::FindPackages>("FindPackages")
          .NotOffered()
          .Method<&T::FindClasses>("FindClasses", "PackageName", "ClassPattern")
          .NotOffered()
          .Method<&T::FindMethods>("FindMethods", "PackageName", "ClassPattern", "MethodPattern")
          .NotOffered()
          .Method<&T::CreateServerClasses>("CreateServerClasses", "ClassReader")
          .NotOffered()
          .Method<&T::DropServerClasses>("DropServerClasses", "ClassReader")
          .NotOffered()
          .Method<&T::CreateServerMethods>("CreateServerMethods", "MethodReader")
          .NotOffered()
          .Method<&T::DropServerMethods>("DropServerMethods", "MethodReader")
          .NotOffered()
          .Method<&T::GetServerClasses>("GetServerClasses")
          .Method<&T::ListClasses>("ListClasses")
          .Method<&T::DescribeClass>("DescribeClass", "ClassName")
          .Method<&T::ListMethods>("ListMethods", "ClassName")
          .Method<&T::DescribeMethod>("DescribeMethod", "ServerMethodName")
          .Method<&T::GetServerMethods>("GetServerMethods")
          .Method<&T::GetServerMethodParameters>("GetServerMethodParameters")
          .Method<&T::GetConnection>("GetConnection", "NewConName")
          .NotOffered()
          .Method<&T::GetDatabaseConnectionProperties>("GetDatabaseConnectionProperties")
          .NotOffered();
  return Class;
}

// A narrow second descriptor for the same C++ class, also named "DSAdmin". It has no Inherits, so
// neither the channel methods nor GetDSServerName come with it, and DescribeMethod is the only
// method it declares. Its static object is separate from the one in ServerClass, so a change to
// one list doesn't reach the other.
const TServerClass& DSAdmin::HiddenServerClass() {
  using T = DSAdmin;
  static const TServerClass Class =
      DeclareServerClass<T>("DSAdmin", UnitName)
          .Factory([](const TDSServerTables& tables) { return std::make_unique<T>(tables); })
          .Method<&T::DescribeMethod>("DescribeMethod", "ServerMethodName");
  return Class;
}

// ---- DSMetadata: database metadata, which this server does not offer ----

std::unique_ptr<TDBReader> DSMetadata::GetProcedures(std::u16string, std::u16string) {
  NotSupported("GetProcedures");
}

std::unique_ptr<TDBReader> DSMetadata::GetProcedureParameters(std::u16string) {
  NotSupported("GetProcedureParameters");
}

std::unique_ptr<TDBReader> DSMetadata::GetDatabase() {
  NotSupported("GetDatabase");
}

// Each method declared here is marked NotOffered, so what the class does offer comes through
// Inherits: GetDSServerName and the working channel methods.
const TServerClass& DSMetadata::ServerClass() {
  using T = DSMetadata;
  static const TServerClass Class =
      DeclareServerClass<T>("DSMetadata", UnitName)
          .Inherits(TDSAdminBase::ServerClass())
          .Factory([](const TDSServerTables& tables) { return std::make_unique<T>(tables); })
          .Method<&T::GetProcedures>("GetProcedures", "ProcedureNamePattern", "ProcedureType")
          .NotOffered()
          .Method<&T::GetProcedureParameters>("GetProcedureParameters", "ProcedureNamePattern")
          .NotOffered()
          .Method<&T::GetDatabase>("GetDatabase")
          .NotOffered();
  return Class;
}

} // namespace server
