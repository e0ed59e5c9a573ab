#include "app/Unit2.h"

#include <mutex>

#include <sys/stat.h>

#include "hosting/Platform.h"
#include "proxy/JavaScriptModuleProxyWriter.h"
#include "proxy/OpenAPIProxyWriter.h"
#include "app/ServerMethodsUnit1.h"

namespace web {

namespace {

// The only client addresses that count as this machine, compared exactly.
constexpr std::string_view LocalAddresses[] = {"127.0.0.1", "0:0:0:0:0:0:0:1", "::1"};

constexpr std::string_view ServerMethodsClassName = "TServerMethods1";

constexpr std::string_view ProxyFileName = "serverfunctions.js";

// The description of the REST calls, made from the metadata at each request.
constexpr std::string_view OpenAPIPath = "/openapi.json";

// Browser files refreshed like the proxy when older than the executable, each with the
// declarations file written beside it, which is refreshed with it when it is stale too.
struct TRefreshedFile {
  std::string_view Name;
  const char* Writer; // null: the module's own generator, as it is set up
  std::string_view Declarations;
  const char* DeclarationsWriter;
};
constexpr TRefreshedFile RefreshedFiles[] = {
    {ProxyFileName, nullptr, "serverfunctions.d.ts", proxy::JavaScriptRESTDeclarationsWriterName},
    {"serverfunctions.module.js", proxy::JavaScriptModuleWriterName, "serverfunctions.module.d.ts",
     proxy::JavaScriptModuleDeclarationsWriterName},
};

// True when both times can be read and file's is strictly earlier than reference's.
bool IsOlderThan(const std::string& file, const std::string& reference) {
  struct stat fileInfo, referenceInfo;
  if (::stat(file.c_str(), &fileInfo) != 0 || ::stat(reference.c_str(), &referenceInfo) != 0)
    return false;
  const timespec& a = fileInfo.st_mtim;
  const timespec& b = referenceInfo.st_mtim;
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

} // namespace

TWebModule2::TWebModule2() : TWebModule2(TSettings{}) {}

TWebModule2::TWebModule2(const TSettings& settings) {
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

  const auto tagHandler = [this](TPageProducer& sender, TTag tag, const std::string& tagString,
                                 const hosting::TStrings& tagParams, std::string& replaceText) {
    ServerFunctionInvokerHTMLTag(sender, tag, tagString, tagParams, replaceText);
  };

  // Components, in creation order.
  FDSServer1 = &CreateComponent<server::TDSServer>(settings.DSServer1);
  if (settings.DSAuthenticationManager1)
    FDSAuthenticationManager1 =
        &CreateComponent<server::TDSAuthenticationManager>(*settings.DSAuthenticationManager1);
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

  for (size_t i = 0; i < settings.Actions.size(); ++i)
    if (!settings.Actions[i].Producer.empty())
      Actions()[i].SetProducer(
          dynamic_cast<TCustomContentProducer*>(FindComponent(settings.Actions[i].Producer)));

  BeforeDispatch = [this](TCustomWebDispatcher& sender, hosting::TWebRequest& request,
                          hosting::TWebResponse& response, bool& handled) {
    WebModuleBeforeDispatch(sender, request, response, handled);
  };
  OnCreate = [this](TDataModule& sender) { WebModuleCreate(sender); };
  DoCreate();
}

void TWebModule2::WebModuleCreate(TDataModule&) {
  FServerFunctionInvokerAction = ActionByName("ServerFunctionInvokerAction");
}

void TWebModule2::DSServerClass1GetClass(server::TDSServerClass&,
                                         const server::TServerClass*& persistentClass) {
  persistentClass = &server::TServerMethods1::ServerClass();
}

void TWebModule2::WebModuleBeforeDispatch(TCustomWebDispatcher&, hosting::TWebRequest&,
                                          hosting::TWebResponse&, bool&) {
  // Rewritten for every request, so one client's verdict never reaches another's.
  if (FServerFunctionInvokerAction)
    FServerFunctionInvokerAction->Enabled = IsLocalClient();
}

bool TWebModule2::IsLocalClient() const {
  if (!Request())
    return false;
  const std::string& address = Request()->RemoteAddr();
  for (const std::string_view local : LocalAddresses)
    if (address == local)
      return true;
  return false;
}

void TWebModule2::WebModuleDefaultAction(TWebActionItem&, hosting::TWebRequest& request,
                                         hosting::TWebResponse& response, bool&) {
  const std::string& path = request.InternalPathInfo();
  if (SameText(path, OpenAPIPath) && (request.MethodType() == hosting::TMethodType::mtGet ||
                                      request.MethodType() == hosting::TMethodType::mtHead)) {
    proxy::TDSProxyGenerator::TSettings settings = FDSProxyGenerator1->Settings();
    settings.Writer = proxy::OpenAPIWriterName;
    response.SetContent(proxy::TDSProxyGenerator(settings).WriteText());
    response.SetContentType("application/json; charset=utf-8");
    return;
  }
  if (!path.empty() && path != "/") {
    response.SendRedirect(request.InternalScriptName() + "/");
    return;
  }
  response.SetContent(FReverseString->Content());
}

void TWebModule2::ServerFunctionInvokerHTMLTag(TPageProducer&, TTag, const std::string& tagString,
                                               const hosting::TStrings&, std::string& replaceText) {
  const hosting::TWebRequest* request = Request();
  const std::string scriptName = request ? request->InternalScriptName() : std::string();
  if (SameText(tagString, "urlpath"))
    replaceText = scriptName;
  else if (SameText(tagString, "port"))
    replaceText = request ? std::to_string(request->ServerPort()) : "-1";
  else if (SameText(tagString, "host"))
    replaceText = request ? request->Host() : std::string();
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
  handled = false;
  const size_t separator = fileName.find_last_of("/\\");
  const std::string directory = fileName.substr(0, separator + 1);
  const std::string name = fileName.substr(separator + 1);
  const TRefreshedFile* refreshed = nullptr;
  for (const TRefreshedFile& file : RefreshedFiles)
    if (SameText(name, file.Name))
      refreshed = &file;
  if (!refreshed)
    return;
  if (FDSServer1->Settings().HideDSAdmin) {
    // The files beside the program describe a host that shows every class; this one
    // answers with the classes it exposes, made for each request as the description is.
    proxy::TDSProxyGenerator::TSettings generator = FDSProxyGenerator1->Settings();
    if (refreshed->Writer)
      generator.Writer = refreshed->Writer;
    generator.TargetUnitName = name;
    std::string text = proxy::TDSProxyGenerator(generator).WriteText();
    if (text.starts_with("\xEF\xBB\xBF"))
      text.erase(0, 3); // the file's mark of UTF-8, said in the header instead
    response.SetContent(std::move(text));
    response.SetContentType("text/javascript; charset=utf-8");
    handled = true;
    return;
  }
  // Refreshes never overlap: requests that find the file stale together write it once.
  // The generator replaces the file whole, so a request opening it meanwhile gets the
  // old or the new text, never half of one.
  static std::mutex refreshLock;
  std::lock_guard lock(refreshLock);
  const std::string executable = hosting::ExecutablePath();
  if (!IsOlderThan(fileName, executable))
    return;
  std::string writing = fileName;
  try {
    if (refreshed->Writer)
      FDSProxyGenerator1->WriteWith(refreshed->Writer, directory, name);
    else
      RefreshProxyFile(directory, name);
    writing = directory + std::string(refreshed->Declarations);
    if (IsOlderThan(writing, executable))
      FDSProxyGenerator1->WriteWith(refreshed->DeclarationsWriter, directory,
                                    std::string(refreshed->Declarations));
  } catch (const std::exception& error) {
    response.ErrorMessage = "Proxy refresh of " + writing + " failed: " + error.what();
    throw;
  }
}

void TWebModule2::RefreshProxyFile(const std::string& targetDirectory,
                                   const std::string& targetUnitName) {
  FDSProxyGenerator1->SetTargetDirectory(targetDirectory);
  FDSProxyGenerator1->SetTargetUnitName(targetUnitName);
  FDSProxyGenerator1->Write();
}

} // namespace web
