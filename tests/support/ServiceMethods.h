#pragma once
// A small service of the kind programs build on the library: lookups that answer 404,
// conflicts, byte results and uploads. Served by a module with its own host, once with
// the default settings and once with 400 for arguments that do not convert.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/DSHTTPWebDispatcher.h"
#include "server/DSServer.h"
#include "server/ServerClass.h"
#include "server/SessionManager.h"
#include "web/WebModule.h"

namespace servicetest {

using server::DeclareServerClass;
using server::EDSHTTPError;
using server::TServerClass;

// [shared-resource]
// One resource for the whole process (a database connection, say), behind a lock: calls
// run on many threads at once, each on an instance of its own.
class TSharedLog {
public:
  static TSharedLog& Instance() {
    static TSharedLog log;
    return log;
  }
  size_t Append(std::string line) {
    std::lock_guard lock(FLock);
    FLines.push_back(std::move(line));
    return FLines.size();
  }

private:
  std::mutex FLock;
  std::vector<std::string> FLines;
};
// [/shared-resource]

// [chosen-status]
class TServiceMethods : public hosting::TComponent {
public:
  std::string Title(int32_t Id) {
    if (Id == 1)
      return "first";
    throw EDSHTTPError(404, "No item " + std::to_string(Id));
  }
  void acceptTitle(int32_t Id, std::string Text) {
    if (Id == 1)
      throw EDSHTTPError(409, "Item 1 exists: " + Text);
    if (Text == "full")
      throw EDSHTTPError(422, "Text too long");
    throw EDSHTTPError(Text == "teapot" ? 99 : 503, "Store unavailable");
  }
  // [/chosen-status]

  // [stream-methods]
  // A CSV made in memory, offered as a download.
  std::unique_ptr<server::TStream> Export(std::string Name) {
    return server::TStream::FromBytes("id,text\n1,caf\xC3\xA9\n", "text/csv; charset=utf-8",
                                      Name + ".csv");
  }
  // A file sent from disk as it is read, shown in place (no file name).
  std::unique_ptr<server::TStream> File(std::string Path) {
    return server::TStream::FromFile(Path, "application/octet-stream");
  }
  // POST /ds/rest/TServiceMethods/Upload/LABEL with the bytes as body.
  std::string updateUpload(std::string Label, const server::TStream* Data) {
    if (!Data)
      throw EDSHTTPError(400, "No data");
    std::string hex;
    for (unsigned char c : Data->ReadAll())
      hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
    return Label + ":" + std::to_string(Data->Size()) + ":" + Data->ContentType() + ":" + hex;
  }
  // [/stream-methods]
  // [session-data]
  // The instance is new for every call; what a client keeps between calls lives in its
  // session, which the REST dispatcher makes the thread's current one during the call.
  int32_t Visits() {
    const auto& session = server::TDSSessionManager::GetThreadSession();
    if (!session)
      throw EDSHTTPError(400, "Call over REST, within a session");
    const std::string seen = session->GetData("visits");
    const int32_t count = seen.empty() ? 1 : std::stoi(seen) + 1;
    session->PutData("visits", std::to_string(count));
    return count;
  }
  // [/session-data]
  int64_t Log(std::string Line) {
    return static_cast<int64_t>(TSharedLog::Instance().Append(Line));
  }

  void Pieces(std::string Text, std::unique_ptr<server::TStream>* Data) {
    *Data = server::TStream::FromBytes(Text);
  }

  static const TServerClass& ServerClass() {
    using T = TServiceMethods;
    // clang-format off
    // [declared-answers]
    static const TServerClass Class =
        DeclareServerClass<T>("TServiceMethods", "ServiceUnit")
            .Method<&T::Title>("Title", "Id")
            .Answers(404, "No item with that id")
            .Method<&T::acceptTitle>("acceptTitle", "Id", "Text")
            .Answers(409, "The item exists")
            .Answers(503, "The store is unavailable")
            // [/declared-answers]
            .Method<&T::Export>("Export", "Name")
            .Method<&T::File>("File", "Path")
            .Method<&T::updateUpload>("updateUpload", "Label", "Data")
            .Method<&T::Pieces>("Pieces", "Text", "Data")
            .Method<&T::Visits>("Visits")
            .Method<&T::Log>("Log", "Line");
    // clang-format on
    return Class;
  }
};

// [client-session]
// A cart per client: with the life cycle "ClientSession" one instance serves every call of
// a session, one call at a time, and goes when the session ends.
class TCartMethods : public hosting::TComponent {
public:
  int32_t Add(int32_t Count) { return FTotal += Count; }

  static const TServerClass& ServerClass() {
    static const TServerClass Class =
        DeclareServerClass<TCartMethods>("TCartMethods", "ServiceUnit")
            .Method<&TCartMethods::Add>("Add", "Count");
    return Class;
  }

private:
  int32_t FTotal = 0;
};
// [/client-session]

// Carts disposed of so far, counted by the registration's OnDestroyInstance.
inline std::atomic<int> CartsDisposed = 0;

template <bool BadRequestForArguments> class TServiceModule : public web::TWebModule {
public:
  TServiceModule() {
    auto& host =
        CreateComponent<server::TDSServer>(server::TDSServer::TSettings{.Name = "ServiceServer"});
    server::TDSHTTPWebDispatcher::TSettings dispatcher;
    dispatcher.Server = &host;
    dispatcher.BadRequestForArguments = BadRequestForArguments;
    CreateComponent<server::TDSHTTPWebDispatcher>(dispatcher);
    CreateComponent<server::TDSServerClass>(server::TDSServerClass::TSettings{
        .Name = "ServiceClass",
        .Server = &host,
        .OnGetClass = [](server::TDSServerClass&, const TServerClass*& serverClass) {
          serverClass = &TServiceMethods::ServerClass();
        }});
    // [client-session-registration]
    CreateComponent<server::TDSServerClass>(server::TDSServerClass::TSettings{
        .Name = "CartClass",
        .Server = &host,
        .LifeCycle = "ClientSession",
        .OnGetClass =
            [](server::TDSServerClass&, const TServerClass*& serverClass) {
              serverClass = &TCartMethods::ServerClass();
            },
        .OnDestroyInstance = [](hosting::TComponent&) { ++CartsDisposed; }});
    // [/client-session-registration]
    DoCreate();
  }
};

} // namespace servicetest
