/*
 * Assembles the notes web module: REST calls, generated browser files, static files, the /notes
 * page and a fallback for other paths. The constructor creates the components and wires them
 * together by address, so whatever another one points to is created first. The proxy generator is
 * kept as a member because the request handlers use it long after construction.
 */
#include "NotesModule.h"

#include "Notes.h"
#include "proxy/MetaDataProvider.h"
#include "server/DSHTTPWebDispatcher.h"
#include "server/DSServer.h"
#include "web/BrowserFiles.h"
#include "web/PageProducer.h"
#include "web/WebFileDispatcher.h"

namespace notes {

TNotesModule::TNotesModule(const runner::TModuleOptions& options) : FDocsPage(options.DocsPage) {
  // [components]
  auto& host = CreateComponent<server::TDSServer>(server::TDSServer::TSettings{
      .Name = "NotesServer", .HideDSAdmin = options.Security.HideAdmin});
  server::TDSHTTPWebDispatcher::TSettings rest{.Name = "RestDispatcher", .Server = &host};
  // Without configured authentication no manager is created and the setting keeps its default.
  // This and the limits must be filled in before rest is handed to the dispatcher below.
  if (const auto authentication = options.Security.Authentication())
    rest.AuthenticationManager =
        &CreateComponent<server::TDSAuthenticationManager>(*authentication);
  options.Limits.ApplyTo(rest);
  CreateComponent<server::TDSHTTPWebDispatcher>(rest);
  CreateComponent<server::TDSServerClass>(server::TDSServerClass::TSettings{
      .Name = "NotesClass",
      .Server = &host,
      .OnGetClass = [](server::TDSServerClass&, const server::TServerClass*& serverClass) {
        // Hands out a reference to a static object, so the pointer stays valid after the handler
        // returns.
        serverClass = &TNotes::ServerClass();
      }});
  auto& metaData = CreateComponent<proxy::TDSServerMetaDataProvider>(
      proxy::TDSServerMetaDataProvider::TSettings{.Name = "MetaData", .Server = &host});
  FProxyGenerator = &CreateComponent<proxy::TDSProxyGenerator>(
      proxy::TDSProxyGenerator::TSettings{.Name = "ProxyGenerator",
                                          .Writer = "Java Script REST",
                                          .ExcludeClasses = "DSMetadata",
                                          .MetaDataProvider = &metaData,
                                          .ProgramTitle = "notes",
                                          .ProgramVersion = "1.0.0"});
  // Only css and js are listed, and the templates directory is excluded, so page sources are not
  // served as plain files.
  auto& files = CreateComponent<web::TWebFileDispatcher>(web::TWebFileDispatcher::TSettings{
      .Name = "Files",
      .WebFileExtensions = {{"text/css", "css"}, {"text/javascript", "js"}},
      .WebDirectories = {{web::TDirectoryAction::dirInclude, "*"},
                         {web::TDirectoryAction::dirExclude, "\\templates\\*"}}});
  // hideAdmin is captured by value because options is only a reference to the caller's object.
  files.BeforeDispatch = [this, hideAdmin = options.Security.HideAdmin](
                             web::TWebFileDispatcher&, const std::string& fileName,
                             hosting::TWebRequest&, hosting::TWebResponse& response,
                             bool& handled) {
    // With the admin class hidden, the answer is generated per request and handled reports whether
    // it was given. Otherwise the file is refreshed when stale and handled is left alone, so the
    // dispatcher goes on to serve it.
    if (hideAdmin)
      handled = web::AnswerGeneratedBrowserFile(*FProxyGenerator, fileName, response);
    else
      web::RefreshStaleBrowserFile(*FProxyGenerator, fileName, response);
  };
  // [/components]

  AddPage({"Notes", "templates\\Notes.html"}, "/notes");
  web::TWebActionItem& fallback = Actions().Add("DefaultAction");
  fallback.SetDefault(true);
  fallback.OnAction = [this](web::TWebActionItem&, hosting::TWebRequest& request,
                             hosting::TWebResponse& response, bool&) {
    // The docs page is tried only when enabled, then the OpenAPI description; a request neither
    // answers is redirected to /notes.
    if (FDocsPage && web::AnswerDocsPage(*FProxyGenerator, request, response))
      return;
    if (!web::AnswerOpenAPIDescription(*FProxyGenerator, request, response))
      response.SendRedirect("/notes");
  };
  DoCreate();
}

} // namespace notes
