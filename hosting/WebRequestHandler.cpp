/*
 * Runs each request through the CORS policy, the probes and then a web module, stopping at the
 * first that answers. Modules are pooled: an entry moves from FCached to FActive for one request
 * and TGiveBack returns or discards it afterwards. FLock guards both lists, the module class and
 * the policy, but is not held while a module is made or runs. Errors from a module go to its
 * HandleException, which by default shows an error page.
 */
#include "hosting/WebRequestHandler.h"

#include <iterator>

#include "hosting/HttpText.h"

namespace hosting {

void TAbstractWebModule::HandleException(const std::exception& error, TWebRequest& request,
                                         TWebResponse& response) {
  ShowErrorPage(error, request, response);
}

void ShowErrorPage(const std::exception& error, const TWebRequest& request,
                   TWebResponse& response) {
  // Once a response is sent it cannot be replaced, so the error leaves no trace in it.
  if (response.Sent())
    return;
  if (response.ErrorMessage.empty())
    response.ErrorMessage = error.what();
  // Both texts can carry characters from the request, as DecodeField's messages quote it, so they
  // are escaped before they enter the page.
  response.SetContent("<html><body><h1>Internal Application Error</h1>\r\n<p>" +
                      HtmlEscaped(error.what(), false) + "\r\n<p><hr width=\"100%\"><i>" +
                      HtmlEscaped(request.PathInfo(), false) + "</i></body></html>");
  response.SetStatusCode(status::InternalServerError);
  response.SendResponse();
}

// Module stays null until the first request that uses the entry makes one.
struct TWebRequestHandler::TEntry {
  std::unique_ptr<TAbstractWebModule> Module;
};

TWebRequestHandler::TWebRequestHandler() : TWebRequestHandler(TSettings{}) {}

TWebRequestHandler::TWebRequestHandler(TSettings settings) : FSettings(settings) {}

// Defined here because destroying the lists needs the complete TEntry.
TWebRequestHandler::~TWebRequestHandler() = default;

void TWebRequestHandler::SetWebModuleClass(TWebModuleClass moduleClass) {
  // Only modules made from now on use the new class; pooled ones stay until they are released.
  std::lock_guard lock(FLock);
  FWebModuleClass = std::move(moduleClass);
}

void TWebRequestHandler::SetCorsPolicy(TCorsPolicy policy) {
  // Requests under way hold their own pointer to the old policy and finish with it.
  auto shared = std::make_shared<const TCorsPolicy>(std::move(policy));
  std::lock_guard lock(FLock);
  FCors = std::move(shared);
  FCorsSet.store(true, std::memory_order_release);
}

bool TWebRequestHandler::HasWebModuleClass() const {
  std::lock_guard lock(FLock);
  return static_cast<bool>(FWebModuleClass);
}

size_t TWebRequestHandler::ActiveCount() const {
  std::lock_guard lock(FLock);
  return FActive.size();
}

size_t TWebRequestHandler::CachedCount() const {
  std::lock_guard lock(FLock);
  return FCached.size();
}

void TWebRequestHandler::ReleaseCachedModules() {
  // Declared before the lock, so the modules are destroyed after it is released. Entries in use
  // are not touched.
  std::list<std::unique_ptr<TEntry>> released;
  std::lock_guard lock(FLock);
  released.swap(FCached);
}

bool TWebRequestHandler::HandleRequest(TWebRequest& request, TWebResponse& response) {
  std::shared_ptr<const TCorsPolicy> cors;
  // Spares requests the lock until a policy has been set; the acquire pairs with the release in
  // SetCorsPolicy.
  if (FCorsSet.load(std::memory_order_acquire)) {
    std::lock_guard lock(FLock);
    cors = FCors;
  }
  if (cors && cors->Apply(request, response)) {
    response.SendResponse();
    return true;
  }

  if (AnswerProbe(FProbes, request, response))
    return true;
  using TIterator = std::list<std::unique_ptr<TEntry>>::iterator;
  TIterator entry;
  TWebModuleClass moduleClass;
  {
    std::lock_guard lock(FLock);
    // Only entries in use count towards the limit, and the exception goes to the caller, not to a
    // module.
    if (FActive.size() >= static_cast<size_t>(FSettings.MaxConnections))
      throw EWebError("Maximum number of concurrent connections exceeded.  Please try again later");
    if (FCached.empty())
      FActive.push_back(std::make_unique<TEntry>());
    else
      FActive.splice(FActive.end(), FCached, FCached.begin());
    entry = std::prev(FActive.end());
    // Copied only to make a module: a class's closure can carry whole settings tables.
    if (!(*entry)->Module)
      moduleClass = FWebModuleClass;
  }

  // The entry goes back to the pool however the request ends.
  struct TGiveBack {
    TWebRequestHandler& Handler;
    TIterator Entry;
    ~TGiveBack() {
      // Declared before the lock so that a discarded module is destroyed after FLock is released.
      std::unique_ptr<TEntry> discarded;
      std::lock_guard lock(Handler.FLock);
      if (Handler.FSettings.CacheConnections) {
        Handler.FCached.splice(Handler.FCached.end(), Handler.FActive, Entry);
      } else {
        discarded = std::move(*Entry);
        Handler.FActive.erase(Entry);
      }
    }
  } giveBack{*this, entry};

  // The entry belongs to this request alone, so no lock is needed. If making the module raises,
  // the entry goes back empty and a later request tries again.
  if (!(*entry)->Module) {
    if (!moduleClass)
      throw EWebError("No web module class is set");
    (*entry)->Module = moduleClass();
  }
  TAbstractWebModule& instance = *(*entry)->Module;
  bool handled = false;
  try {
    handled = instance.DispatchRequest(request, response);
  } catch (const ESocketClosed&) {
    // The peer has gone, so there is nobody to show an error page to.
    throw;
  } catch (const std::exception& error) {
    instance.HandleException(error, request, response);
    // False here does not mean that nothing was sent: HandleException may have answered already.
    return false;
  }
  if (handled && !response.Sent())
    response.SendResponse();
  return handled;
}

// Made on the first call with default settings and shared by all callers, who must not delete it.
TWebRequestHandler* WebRequestHandler() {
  static TWebRequestHandler handler;
  return &handler;
}

} // namespace hosting
