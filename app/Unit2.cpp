/*
 * Builds a web module from a settings table and supplies its event handlers. The constructor adds
 * the actions, creates each component before another one links to it, binds producers to actions
 * by name and calls DoCreate last. Per request, the before-dispatch handler switches the invoker
 * action on or off, the default action answers with the API description, the docs page, a redirect
 * or the start page, and one tag handler fills the placeholders of both page producers. The
 * description text and generated scripts are kept per instance without a lock, which relies on an
 * instance answering one request at a time.
 */
#include "app/Unit2.h"

#include "app/ServerMethodsUnit1.h"
#include "hosting/HttpText.h"
#include "web/BrowserFiles.h"

#ifndef RESTDESK_VERSION
// Fallback when the build defines no version; it reaches the proxy generator only if the settings
// give no program title.
#define RESTDESK_VERSION "unknown"
#endif

namespace web {

namespace {

// Must equal the class name declared in TServerMethods1::ServerClass, since pages receive it
// through the "classname" tag.
constexpr std::string_view ServerMethodsClassName = "TServerMethods1";

} // namespace

TWebModule2::TWebModule2() : TWebModule2(TSettings{}) {}

TWebModule2::TWebModule2(const TSettings& settings) : FDocsPage(settings.DocsPage) {
  // Producers cannot be bound here because no component exists yet; a second loop over the same
  // rows does that below.
  for (const TActionSettings& row : settings.Actions) {
    TWebActionItem& item = Actions().Add(row.Name);
    item.SetPathInfo(row.PathInfo);
    item.MethodType = row.MethodType;
    item.SetDefault(row.Default);
    item.Enabled = row.Enabled;
    if (row.OnAction)
      item.OnAction = [this, handler = row.OnAction](
                          TWebActionItem& sender, hosting::TWebRequest& request,
                          hosting::TWebResponse& response,
                          bool& handled) { (this->*handler)(sender, request, response, handled); };
  }

  // Captures only this, so the copies held by the two producers stay valid after the constructor
  // returns.
  const auto tagHandler = [this](TPageProducer& sender, TTag tag, const std::string& tagString,
                                 const hosting::TStrings& tagParams, std::string& replaceText) {
    ServerFunctionInvokerHTMLTag(sender, tag, tagString, tagParams, replaceText);
  };

  // Components, in creation order.
  FDSServer1 = &CreateComponent<server::TDSServer>(settings.DSServer1);
  // Has to precede the REST dispatcher, whose settings take this pointer.
  if (settings.DSAuthenticationManager1)
    FDSAuthenticationManager1 =
        &CreateComponent<server::TDSAuthenticationManager>(*settings.DSAuthenticationManager1);
  // The settings are const and can serve several modules, so links to this instance's own
  // components go into a copy.
  server::TDSHTTPWebDispatcher::TSettings restDispatcher = settings.DSHTTPWebDispatcher1;
  restDispatcher.Server = FDSServer1;
  if (FDSAuthenticationManager1)
    restDispatcher.AuthenticationManager = FDSAuthenticationManager1;
  FDSHTTPWebDispatcher1 = &CreateComponent<server::TDSHTTPWebDispatcher>(restDispatcher);
  server::TDSServerClass::TSettings serverClass = settings.DSServerClass1;
  serverClass.Server = FDSServer1;
  serverClass.OnGetClass = [this](server::TDSServerClass& sender,
                                  const server::TServerClass*& persistentClass) {
    DSServerClass1GetClass(sender, persistentClass);
  };
  FDSServerClass1 = &CreateComponent<server::TDSServerClass>(serverClass);
  proxy::TDSServerMetaDataProvider::TSettings metaDataProvider = settings.DSServerMetaDataProvider1;
  metaDataProvider.Server = FDSServer1;
  FDSServerMetaDataProvider1 = &CreateComponent<proxy::TDSServerMetaDataProvider>(metaDataProvider);
  proxy::TDSProxyGenerator::TSettings proxyGenerator = settings.DSProxyGenerator1;
  // Title and version are defaulted together: an empty title replaces both, while a given title
  // keeps the given version, even an empty one.
  if (proxyGenerator.ProgramTitle.empty()) {
    proxyGenerator.ProgramTitle = "restdesk";
    proxyGenerator.ProgramVersion = RESTDESK_VERSION;
  }
  proxyGenerator.MetaDataProvider = FDSServerMetaDataProvider1;
  FDSProxyGenerator1 = &CreateComponent<proxy::TDSProxyGenerator>(proxyGenerator);
  FServerFunctionInvoker = &CreateComponent<TPageProducer>(settings.ServerFunctionInvoker);
  FServerFunctionInvoker->OnHTMLTag = tagHandler;
  FReverseString = &CreateComponent<TPageProducer>(settings.ReverseString);
  FReverseString->OnHTMLTag = tagHandler;
  FWebFileDispatcher1 = &CreateComponent<TWebFileDispatcher>(settings.WebFileDispatcher1);
  FWebFileDispatcher1->BeforeDispatch =
      [this](TWebFileDispatcher& sender, const std::string& fileName, hosting::TWebRequest& request,
             hosting::TWebResponse& response, bool& handled) {
        WebFileDispatcher1BeforeDispatch(sender, fileName, request, response, handled);
      };

  // Row i matches action i because the first loop added one item per row in the same order. A
  // named component that is not a content producer yields a null producer.
  for (size_t i = 0; i < settings.Actions.size(); ++i)
    if (!settings.Actions[i].Producer.empty())
      Actions()[i].SetProducer(
          dynamic_cast<TCustomContentProducer*>(FindComponent(settings.Actions[i].Producer)));

  BeforeDispatch = [this](TCustomWebDispatcher& sender, hosting::TWebRequest& request,
                          hosting::TWebResponse& response, bool& handled) {
    WebModuleBeforeDispatch(sender, request, response, handled);
  };
  // Set before DoCreate, and after the actions are added, because WebModuleCreate looks one of
  // them up.
  OnCreate = [this](TDataModule& sender) { WebModuleCreate(sender); };
  DoCreate();
}

void TWebModule2::WebModuleCreate(TDataModule&) {
  FServerFunctionInvokerAction = ActionByName("ServerFunctionInvokerAction");
}

void TWebModule2::DSServerClass1GetClass(server::TDSServerClass&,
                                         const server::TServerClass*& persistentClass) {
  // Points at a static object that lives until the program ends, so all module instances share it
  // and none owns it.
  persistentClass = &server::TServerMethods1::ServerClass();
}

// Overrides the Enabled value that the settings row gave the invoker action; handled is left as it
// came.
void TWebModule2::WebModuleBeforeDispatch(TCustomWebDispatcher&, hosting::TWebRequest&,
                                          hosting::TWebResponse&, bool&) {
  // Rewritten for every request, so one client's verdict never reaches another's.
  if (FServerFunctionInvokerAction)
    FServerFunctionInvokerAction->Enabled = IsLocalClient();
}

bool TWebModule2::IsLocalClient() const {
  return IsSameMachineClient(Request());
}

void TWebModule2::WebModuleDefaultAction(TWebActionItem&, hosting::TWebRequest& request,
                                         hosting::TWebResponse& response, bool&) {
  const std::string& path = request.InternalPathInfo();
  if (AnswerOpenAPIDescription(*FDSProxyGenerator1, request, response, &FOpenAPIText))
    return;
  if (FDocsPage && AnswerDocsPage(*FDSProxyGenerator1, request, response))
    return;
  // The root must be excluded, or the redirect would lead back to itself. With script name "/app",
  // the path "/x" is sent to "/app/", while an empty path or "/" gets the page below.
  if (!path.empty() && path != "/") {
    response.SendRedirect(request.InternalScriptName() + "/");
    return;
  }
  response.SetContent(FReverseString->Content());
}

// A tag that matches no branch leaves replaceText as it was passed in. So does
// "serverfunctioninvoker" for a client that is not local, in step with the action being disabled
// for that client. Without a current request, "port" gives "-1" while "host" and "urlpath" give
// empty text.
void TWebModule2::ServerFunctionInvokerHTMLTag(TPageProducer&, TTag, const std::string& tagString,
                                               const hosting::TStrings&, std::string& replaceText) {
  const hosting::TWebRequest* request = Request();
  // Escaped once for the three tags that put it into markup; "/app" turns "serverfunctionsjs" into
  // "/app/js/serverfunctions.js".
  const std::string scriptName = hosting::HtmlEscaped(request ? request->InternalScriptName() : "");
  if (SameText(tagString, "urlpath"))
    replaceText = scriptName;
  else if (SameText(tagString, "port"))
    replaceText = request ? std::to_string(request->ServerPort()) : "-1";
  else if (SameText(tagString, "host"))
    replaceText = request ? hosting::HtmlEscaped(request->Host()) : std::string();
  else if (SameText(tagString, "classname"))
    replaceText = ServerMethodsClassName;
  else if (SameText(tagString, "loginrequired"))
    replaceText = FDSHTTPWebDispatcher1->HasAuthenticationManager() ? "true" : "false";
  else if (SameText(tagString, "serverfunctionsjs"))
    replaceText = scriptName + "/js/serverfunctions.js";
  else if (SameText(tagString, "servertime"))
    replaceText = ServerTimeNow();
  else if (SameText(tagString, "serverfunctioninvoker") && IsLocalClient())
    replaceText = "<div><a href=\"" + scriptName +
                  "/ServerFunctionInvoker\" target=\"_blank\">Server Functions</a></div>";
}

void TWebModule2::WebFileDispatcher1BeforeDispatch(TWebFileDispatcher&, const std::string& fileName,
                                                   hosting::TWebRequest&,
                                                   hosting::TWebResponse& response, bool& handled) {
  // Stays false on the refresh path, so the file dispatcher still serves the file itself once any
  // stale copy has been renewed. With hidden administrative classes the files on disk are not
  // refreshed at all.
  handled = false;
  if (FDSServer1->Settings().HideDSAdmin) {
    // The files beside the program describe a host that shows every class; this one
    // answers with the classes it exposes, made once per module as the description is.
    handled = AnswerGeneratedBrowserFile(*FDSProxyGenerator1, fileName, response, &FGeneratedFiles);
    return;
  }
  RefreshStaleBrowserFile(*FDSProxyGenerator1, fileName, response);
}

} // namespace web
