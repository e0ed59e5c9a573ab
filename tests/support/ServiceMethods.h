#pragma once
// A small service of the kind programs build on the library: lookups that answer 404,
// conflicts, byte results and uploads. Served by a module with its own host, once with
// the default settings and once with 400 for arguments that do not convert.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/DSHTTPWebDispatcher.h"
#include "server/DSServer.h"
#include "server/ServerClass.h"
#include "web/WebModule.h"

namespace servicetest {

using server::DeclareServerClass;
using server::EDSHTTPError;
using server::TServerClass;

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
  void Pieces(std::string Text, std::unique_ptr<server::TStream>* Data) {
    *Data = server::TStream::FromBytes(Text);
  }

  static const TServerClass& ServerClass() {
    using T = TServiceMethods;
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
            .Method<&T::Pieces>("Pieces", "Text", "Data");
    return Class;
  }
};

template <bool BadRequestForArguments> class TServiceModule : public web::TWebModule {
public:
  TServiceModule() {
    auto& host = CreateComponent<server::TDSServer>(
        server::TDSServer::TSettings{.Name = "ServiceServer"});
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
    DoCreate();
  }
};

} // namespace servicetest
