/*
 * Builds a web module from its settings and answers its page requests. The constructor adds the
 * actions, creates two template producers that share one tag handler, links producers to actions
 * by name, and sets the hooks before running DoCreate. The before-dispatch hook enables or
 * disables the invoker action by the client's address, and the tag handler uses the same test to
 * decide whether a page shows the link to it.
 */
#include "web/Unit2.h"

namespace web {

namespace {

// The only client addresses that count as this machine, compared exactly.
constexpr std::string_view LocalAddresses[] = {"127.0.0.1", "0:0:0:0:0:0:0:1", "::1"};

constexpr std::string_view ServerMethodsClassName = "TServerMethods1";

} // namespace

TWebModule2::TWebModule2() : TWebModule2(TSettings{}) {}

TWebModule2::TWebModule2(const TSettings& settings) {
  for (const TActionSettings& row : settings.Actions) {
    TWebActionItem& item = Actions().Add(row.Name);
    item.SetPathInfo(row.PathInfo);
    item.MethodType = row.MethodType;
    item.SetDefault(row.Default);
    item.Enabled = row.Enabled;
    // The row holds a pointer to a member function, so the lambda supplies this module as its
    // object. The pointer is copied because the settings may be gone when a request arrives.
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
  FServerFunctionInvoker = &CreateComponent<TPageProducer>(settings.ServerFunctionInvoker);
  FServerFunctionInvoker->OnHTMLTag = tagHandler;
  FReverseString = &CreateComponent<TPageProducer>(settings.ReverseString);
  FReverseString->OnHTMLTag = tagHandler;

  // Runs after both producers exist, since they are looked up by name. Item i must belong to row
  // i, which relies on the first loop adding one item per row in order. A component that is not a
  // content producer becomes null in the cast.
  for (size_t i = 0; i < settings.Actions.size(); ++i)
    if (!settings.Actions[i].Producer.empty())
      Actions()[i].SetProducer(
          dynamic_cast<TCustomContentProducer*>(FindComponent(settings.Actions[i].Producer)));

  BeforeDispatch = [this](TCustomWebDispatcher& sender, hosting::TWebRequest& request,
                          hosting::TWebResponse& response, bool& handled) {
    WebModuleBeforeDispatch(sender, request, response, handled);
  };
  // Must be set before DoCreate, and after the actions are added, because the handler looks one of
  // them up.
  OnCreate = [this](TDataModule& sender) { WebModuleCreate(sender); };
  DoCreate();
}

void TWebModule2::WebModuleCreate(TDataModule&) {
  FServerFunctionInvokerAction = ActionByName("ServerFunctionInvokerAction");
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
  // Only an empty path or "/" gets the page. With script name "/app", a path of "/abc" is
  // redirected to "/app/".
  const std::string& path = request.InternalPathInfo();
  if (!path.empty() && path != "/") {
    response.SendRedirect(request.InternalScriptName() + "/");
    return;
  }
  response.SetContent(FReverseString->Content());
}

// Works without a current request too: the script name and host are then empty and the port is
// "-1". An unknown tag, or the invoker tag for a client that is not local, leaves replaceText as
// it was passed in.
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
    replaceText = "false"; // the REST dispatcher has no authentication manager
  else if (SameText(tagString, "serverfunctionsjs"))
    replaceText = scriptName + "/js/serverfunctions.js";
  else if (SameText(tagString, "servertime"))
    replaceText = ServerTimeNow();
  else if (SameText(tagString, "serverfunctioninvoker") && IsLocalClient())
    replaceText = "<div><a href=\"" + scriptName +
                  "/ServerFunctionInvoker\" target=\"_blank\">Server Functions</a></div>";
}

} // namespace web
