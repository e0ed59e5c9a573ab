#include "CalculatorModule.h"

#include "Calculator.h"

#include <atomic>

#include "server/ChannelManager.h"
#include "web/BrowserFiles.h"

namespace calculator {

namespace {

// The host's name, by which the REST dispatcher finds it.
constexpr const char* ServerName = "CalculatorServer";

// [push]
// Every call is counted, and the count pushed to the pages listening on "calls".
void CountCall() {
  static std::atomic<int64_t> served{0};
  const int64_t count = ++served;
  server::TChannelManager::Instance().Broadcast("calls",
                                                "{\"served\":" + std::to_string(count) + "}");
}
// [/push]

} // namespace

TCalculatorModule::TCalculatorModule(const runner::TModuleOptions& options)
    : FDocsPage(options.DocsPage) {
  // [components]
  // Creation order fixes the dispatch order: REST calls first, then static files.
  auto& host = CreateComponent<server::TDSServer>(
      server::TDSServer::TSettings{.Name = ServerName, .HideDSAdmin = options.Security.HideAdmin});
  server::TDSHTTPWebDispatcher::TSettings rest{.Name = "RestDispatcher", .Server = &host};
  if (const auto authentication = options.Security.Authentication())
    rest.AuthenticationManager =
        &CreateComponent<server::TDSAuthenticationManager>(*authentication);
  options.Limits.ApplyTo(rest);
  FRestDispatcher = &CreateComponent<server::TDSHTTPWebDispatcher>(rest);
  CreateComponent<server::TDSServerClass>(server::TDSServerClass::TSettings{
      .Name = "CalculatorClass",
      .Server = &host,
      .OnGetClass = [](server::TDSServerClass&, const server::TServerClass*& serverClass) {
        serverClass = &TCalculator::ServerClass();
      },
      .OnPrepare = [](const server::TMethodEntry&) { CountCall(); }});
  auto& metaData = CreateComponent<proxy::TDSServerMetaDataProvider>(
      proxy::TDSServerMetaDataProvider::TSettings{.Name = "MetaData", .Server = &host});
  FProxyGenerator = &CreateComponent<proxy::TDSProxyGenerator>(proxy::TDSProxyGenerator::TSettings{
      .Name = "ProxyGenerator",
      .Writer = "Java Script REST",
      .ExcludeClasses = "DSMetadata",
      .MetaDataProvider = &metaData,
      // The name and version /openapi.json gives the calculator's calls.
      .ProgramTitle = "calculator",
      .ProgramVersion = "1.0.0"});
  auto& files = CreateComponent<web::TWebFileDispatcher>(web::TWebFileDispatcher::TSettings{
      .Name = "Files",
      .WebFileExtensions = {{"text/css", "css"}, {"text/javascript", "js"}, {"image/png", "png"}},
      .WebDirectories = {{web::TDirectoryAction::dirInclude, "*"},
                         {web::TDirectoryAction::dirExclude, "\\templates\\*"}}});
  // The browser proxy follows the methods: a file older than the program is written anew.
  files.BeforeDispatch = [this, hideAdmin = options.Security.HideAdmin](
                             web::TWebFileDispatcher&, const std::string& fileName,
                             hosting::TWebRequest&, hosting::TWebResponse& response,
                             bool& handled) {
    // The files beside the program describe every class; with DSAdmin hidden the proxy is
    // made for each request, from the classes this host shows.
    if (hideAdmin)
      handled = web::AnswerGeneratedBrowserFile(*FProxyGenerator, fileName, response);
    else
      web::RefreshStaleBrowserFile(*FProxyGenerator, fileName, response);
  };
  // [/components]

  // [pages]
  const auto tags = [this](web::TPageProducer& sender, web::TTag tag, const std::string& name,
                           const hosting::TStrings& params, std::string& replaceText) {
    PageTag(sender, tag, name, params, replaceText);
  };
  AddPage({"Calculator", "templates\\Calculator.html"}, "/calculator").OnHTMLTag = tags;
  AddPage({"ServerFunctionInvoker", "templates\\ServerFunctionInvoker.html"},
          "/ServerFunctionInvoker")
      .OnHTMLTag = tags;
  // [/pages]

  // [default]
  // Every path nothing else took goes to the home page.
  web::TWebActionItem& fallback = Actions().Add("DefaultAction");
  fallback.SetDefault(true);
  fallback.OnAction = [this](web::TWebActionItem&, hosting::TWebRequest& request,
                             hosting::TWebResponse& response, bool&) {
    // /openapi.json describes the methods as they are now; /docs shows them.
    if (FDocsPage && web::AnswerDocsPage(*FProxyGenerator, request, response))
      return;
    if (!web::AnswerOpenAPIDescription(*FProxyGenerator, request, response))
      response.SendRedirect("/calculator");
  };
  // [/default]

  // [local-only]
  // The test page calls any method with any arguments: only for this machine.
  FTestPageAction = ActionByName("ServerFunctionInvokerAction");
  BeforeDispatch = [this](web::TCustomWebDispatcher&, hosting::TWebRequest&, hosting::TWebResponse&,
                          bool&) {
    FTestPageAction->Enabled = web::IsSameMachineClient(Request());
  };
  // [/local-only]
  DoCreate();
}

// [tags]
void TCalculatorModule::PageTag(web::TPageProducer&, web::TTag, const std::string& tagString,
                                const hosting::TStrings&, std::string& replaceText) {
  if (web::SameText(tagString, "serverfunctionsjs"))
    replaceText = "/js/serverfunctions.js";
  else if (web::SameText(tagString, "classname"))
    replaceText = "TCalculator";
  else if (web::SameText(tagString, "host"))
    replaceText = Request()->Host();
  else if (web::SameText(tagString, "port"))
    replaceText = std::to_string(Request()->ServerPort());
  else if (web::SameText(tagString, "servertime"))
    replaceText = web::ServerTimeNow();
  else if (web::SameText(tagString, "loginrequired"))
    replaceText = FRestDispatcher->HasAuthenticationManager() ? "true" : "false";
  else if (web::SameText(tagString, "serverfunctioninvoker") && web::IsSameMachineClient(Request()))
    replaceText = "<a href=\"/ServerFunctionInvoker\">Server Functions</a>";
  // Any other tag, such as "urlpath", is left empty.
}
// [/tags]

} // namespace calculator
