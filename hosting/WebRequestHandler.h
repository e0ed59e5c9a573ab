#pragma once
// TWebRequestHandler lends each request one web module instance from a pool of
// at most MaxConnections and turns an error raised by the module into the error page.

#include <atomic>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "hosting/Cors.h"
#include "hosting/Probes.h"
#include "hosting/WebRequest.h"
#include "hosting/WebResponse.h"

namespace hosting {

// What the handler requires of a web module class.
class TAbstractWebModule {
public:
  virtual ~TAbstractWebModule() = default;
  // Returns whether the request was handled; may raise.
  virtual bool DispatchRequest(TWebRequest& request, TWebResponse& response) = 0;
  // The module base's exception handler: the standard error page.
  virtual void HandleException(const std::exception& error, TWebRequest& request,
                               TWebResponse& response);
};

// Creates a new module instance with no owner.
using TWebModuleClass = std::function<std::unique_ptr<TAbstractWebModule>()>;

template <class TModule> TWebModuleClass WebModuleClassOf() {
  return [] { return std::make_unique<TModule>(); };
}

// Fills the response with the standard error page and sends it, unless it was sent already.
void ShowErrorPage(const std::exception& error, const TWebRequest& request, TWebResponse& response);

class TWebRequestHandler {
public:
  struct TSettings {
    int MaxConnections = 32;
    bool CacheConnections = true;
  };

  TWebRequestHandler();
  explicit TWebRequestHandler(TSettings settings);
  ~TWebRequestHandler();
  TWebRequestHandler(const TWebRequestHandler&) = delete;
  TWebRequestHandler& operator=(const TWebRequestHandler&) = delete;

  void SetWebModuleClass(TWebModuleClass moduleClass);
  // Cross-origin calls, off until set; a preflight is answered before any module is lent.
  void SetCorsPolicy(TCorsPolicy policy);
  // Which probe paths are answered before any module; set before the server starts.
  void SetProbes(TProbeSettings probes) { FProbes = probes; }
  bool HasWebModuleClass() const;

  // Called by the server once per request on the connection thread. A probe path that
  // is on is answered at once, with no module (and so no session). Raises
  // EWebError "Maximum number of concurrent connections exceeded.  Please try again later"
  // when MaxConnections instances are active.
  bool HandleRequest(TWebRequest& request, TWebResponse& response);

  size_t ActiveCount() const;
  size_t CachedCount() const;

  // Frees the idle module instances. The program calls it at shutdown, once its server
  // has stopped, so that they go while everything they use still exists.
  void ReleaseCachedModules();

private:
  struct TEntry;
  TSettings FSettings;
  TWebModuleClass FWebModuleClass;
  std::shared_ptr<const TCorsPolicy> FCors;
  // Whether FCors was ever set: until then a request does not take the lock to read it.
  std::atomic<bool> FCorsSet{false};
  TProbeSettings FProbes;
  mutable std::mutex FLock;
  std::list<std::unique_ptr<TEntry>> FActive;
  std::list<std::unique_ptr<TEntry>> FCached;
};

// The process-wide handler; it exists from start-up on.
TWebRequestHandler* WebRequestHandler();

} // namespace hosting
