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

  static const TServerClass& ServerClass() {
    using T = TServiceMethods;
    // [declared-answers]
    static const TServerClass Class =
        DeclareServerClass<T>("TServiceMethods", "ServiceUnit")
            .Method<&T::Title>("Title", "Id")
            .Answers(404, "No item with that id")
            .Method<&T::acceptTitle>("acceptTitle", "Id", "Text")
            .Answers(409, "The item exists")
            .Answers(503, "The store is unavailable");
    // [/declared-answers]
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
