#pragma once
// TWebModule2: the system's web module. One instance answers one request at a time;
// the host's pool lends instances out.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hosting/HttpTypes.h"
#include "proxy/MetaDataProvider.h"
#include "proxy/ProxyGenerator.h"
#include "server/AuthenticationManager.h"
#include "server/DSHTTPWebDispatcher.h"
#include "server/DSServer.h"
#include "web/PageProducer.h"
#include "web/WebFileDispatcher.h"
#include "web/WebModule.h"

namespace web {

class TWebModule2 : public TWebModule {
public:
  using TActionHandler = void (TWebModule2::*)(TWebActionItem& sender,
                                               hosting::TWebRequest& request,
                                               hosting::TWebResponse& response, bool& handled);

  struct TActionSettings {
    std::string Name;
    std::string PathInfo;
    hosting::TMethodType MethodType = hosting::TMethodType::mtAny;
    bool Default = false;
    bool Enabled = true;
    std::string Producer; // component name; bound once every component exists
    TActionHandler OnAction = nullptr;
  };

  // The module's settings table. Components are listed in creation order, which
  // fixes the dispatch list; each is created by one line of the constructor, in the
  // same order. A new component adds its settings here and its line there.
  struct TSettings {
    // Server is linked to DSServer1 and OnGetClass to DSServerClass1GetClass by the
    // constructor.
    server::TDSServer::TSettings DSServer1{
        .Name = "DSServer1", .AutoStart = true, .HideDSAdmin = false};
    // Not created unless set; when set, the REST dispatcher's AuthenticationManager.
    std::optional<server::TDSAuthenticationManager::TSettings> DSAuthenticationManager1{};
    // Server is linked to DSServer1 by the constructor.
    server::TDSHTTPWebDispatcher::TSettings DSHTTPWebDispatcher1{
        .Name = "DSHTTPWebDispatcher1",
        .DSContext = "ds/",
        .RESTContext = "rest/",
        .CacheContext = "cache/",
        .DSHostname = "localhost",
        .DSPort = 211,
        .CredentialsPassThrough = false,
        .SessionTimeout = 1200000,
        .WebDispatch = {"ds*", hosting::TMethodType::mtAny}};
    server::TDSServerClass::TSettings DSServerClass1{.Name = "DSServerClass1",
                                                     .LifeCycle = "Session"};
    // Server is linked to DSServer1 by the constructor.
    proxy::TDSServerMetaDataProvider::TSettings DSServerMetaDataProvider1{
        .Name = "DSServerMetaDataProvider1"};
    // MetaDataProvider is linked to DSServerMetaDataProvider1 by the constructor; the
    // target is set before each write.
    proxy::TDSProxyGenerator::TSettings DSProxyGenerator1{
        .Name = "DSProxyGenerator1", .Writer = "Java Script REST", .ExcludeClasses = "DSMetadata"};
    TPageProducer::TSettings ServerFunctionInvoker{"ServerFunctionInvoker",
                                                   "Templates\\ServerFunctionInvoker.html"};
    TPageProducer::TSettings ReverseString{"ReverseString", "templates\\ReverseString.html"};
    TWebFileDispatcher::TSettings WebFileDispatcher1{
        "WebFileDispatcher1",
        ".",
        {{"text/css", "css"}, {"text/javascript", "js"}, {"image/x-png", "png"}},
        {{TDirectoryAction::dirInclude, "*"}, {TDirectoryAction::dirExclude, "\\templates\\*"}},
    };

    // The documentation page at /docs: the API description with try-it-out, from the
    // files in docs/ beside the program.
    bool DocsPage = false;

    std::vector<TActionSettings> Actions{
        {"ReverseStringAction", "/ReverseString", hosting::TMethodType::mtAny, false, true,
         "ReverseString", nullptr},
        {"ServerFunctionInvokerAction", "/ServerFunctionInvoker", hosting::TMethodType::mtAny,
         false, true, "ServerFunctionInvoker", nullptr},
        {"DefaultAction", "/", hosting::TMethodType::mtAny, true, true, "",
         &TWebModule2::WebModuleDefaultAction},
    };
  };

  TWebModule2();
  explicit TWebModule2(const TSettings& settings);

  server::TDSServer& DSServer1() const { return *FDSServer1; }
  // Null unless the settings name one.
  server::TDSAuthenticationManager* DSAuthenticationManager1() const {
    return FDSAuthenticationManager1;
  }
  server::TDSHTTPWebDispatcher& DSHTTPWebDispatcher1() const { return *FDSHTTPWebDispatcher1; }
  server::TDSServerClass& DSServerClass1() const { return *FDSServerClass1; }
  proxy::TDSServerMetaDataProvider& DSServerMetaDataProvider1() const {
    return *FDSServerMetaDataProvider1;
  }
  proxy::TDSProxyGenerator& DSProxyGenerator1() const { return *FDSProxyGenerator1; }
  TPageProducer& ServerFunctionInvoker() const { return *FServerFunctionInvoker; }
  TPageProducer& ReverseString() const { return *FReverseString; }
  TWebFileDispatcher& WebFileDispatcher1() const { return *FWebFileDispatcher1; }

  // Event handlers.
  void WebModuleCreate(TDataModule& sender);
  void DSServerClass1GetClass(server::TDSServerClass& sender,
                              const server::TServerClass*& persistentClass);
  void WebModuleBeforeDispatch(TCustomWebDispatcher& sender, hosting::TWebRequest& request,
                               hosting::TWebResponse& response, bool& handled);
  void WebModuleDefaultAction(TWebActionItem& sender, hosting::TWebRequest& request,
                              hosting::TWebResponse& response, bool& handled);
  void ServerFunctionInvokerHTMLTag(TPageProducer& sender, TTag tag, const std::string& tagString,
                                    const hosting::TStrings& tagParams, std::string& replaceText);
  // Refreshes a stale proxy file under a process-wide lock, so two refreshes never
  // overlap; the file is replaced whole, so it is never served half-written.
  void WebFileDispatcher1BeforeDispatch(TWebFileDispatcher& sender, const std::string& fileName,
                                        hosting::TWebRequest& request,
                                        hosting::TWebResponse& response, bool& handled);

private:
  // True when the current request comes from this machine's loopback, by exact text.
  bool IsLocalClient() const;

  server::TDSServer* FDSServer1 = nullptr;
  server::TDSAuthenticationManager* FDSAuthenticationManager1 = nullptr;
  server::TDSHTTPWebDispatcher* FDSHTTPWebDispatcher1 = nullptr;
  server::TDSServerClass* FDSServerClass1 = nullptr;
  proxy::TDSServerMetaDataProvider* FDSServerMetaDataProvider1 = nullptr;
  proxy::TDSProxyGenerator* FDSProxyGenerator1 = nullptr;
  TPageProducer* FServerFunctionInvoker = nullptr;
  TPageProducer* FReverseString = nullptr;
  TWebFileDispatcher* FWebFileDispatcher1 = nullptr;
  TWebActionItem* FServerFunctionInvokerAction = nullptr;
  bool FDocsPage = false;
  // Written on the first request for it, in the reply's charset.
  std::shared_ptr<const std::string> FOpenAPIText;
  // With hidden administrative classes: the browser scripts made for them, by file name.
  std::map<std::string, std::string> FGeneratedFiles;
};

} // namespace web
