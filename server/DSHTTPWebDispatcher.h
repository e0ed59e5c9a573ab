#pragma once
// TDSHTTPWebDispatcher: the web module's dispatch component for every path under /ds.
// It splits the path into contexts and runs REST calls on a server-method host inside
// sessions, writing JSON replies; the "json", "cache" and "tunnel" contexts live here too.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "hosting/HttpTypes.h"
#include "server/DSServer.h"
#include "web/Mask.h"
#include "web/WebDispatch.h"

namespace server {

class TDSSession;
class TConverterStore;
class TDSAuthenticationManager;

class TDSHTTPWebDispatcher : public TDSServerComponent, public web::IWebDispatch {
public:
  struct TWebDispatch {
    std::string PathInfo;
    hosting::TMethodType MethodType = hosting::TMethodType::mtAny;
  };

  struct TSettings {
    std::string Name = "DSHTTPWebDispatcher1";
    // Stored without one trailing "/".
    std::string DSContext = "ds/";
    std::string RESTContext = "rest/";
    std::string CacheContext = "cache/";
    TDSServer* Server = nullptr;
    // A remote server's address; used only when Server is not set, which this server
    // does not offer.
    std::string DSHostname = "localhost";
    int DSPort = 211;
    bool CredentialsPassThrough = false;
    int32_t SessionTimeout = 1200000;
    // When set, a request that opens a session must pass its check; the session keeps the
    // user and the roles it names. Not owned.
    TDSAuthenticationManager* AuthenticationManager = nullptr;
    TWebDispatch WebDispatch{"ds*", hosting::TMethodType::mtAny};
    // An argument that does not convert to its parameter answers 400 instead of 500.
    bool BadRequestForArguments = false;
    // Bounds on what one request may cost; 0: no bound. A json batch of more commands,
    // or a reply that grows beyond MaxReplyBytes, is answered 413 with an error envelope
    // before the rest is run; a session's cache beyond MaxCachedBytes (counted as the
    // JSON text its values read back as) makes the value's entry an error instead.
    std::size_t MaxBatchCommands = 0;
    std::uint64_t MaxReplyBytes = 0;
    std::uint64_t MaxCachedBytes = 0;
    // Every session's cache together; beyond it the same error.
    std::uint64_t MaxCachedBytesTotal = 0;
  };

  TDSHTTPWebDispatcher();
  explicit TDSHTTPWebDispatcher(TSettings settings);

  const std::string& DSContext() const { return FDSContext; }
  const std::string& RESTContext() const { return FRESTContext; }
  const std::string& CacheContext() const { return FCacheContext; }
  int32_t SessionTimeout() const { return FSettings.SessionTimeout; }
  // The host's name remembered when Server was set: calls are addressed to it.
  const std::string& ServerName() const { return FServerName; }
  TDSAuthenticationManager* AuthenticationManager() const {
    return FSettings.AuthenticationManager;
  }
  bool HasAuthenticationManager() const { return FSettings.AuthenticationManager != nullptr; }

  // IWebDispatch: always enabled; every request under the mask counts as handled.
  bool DispatchEnabled() const override { return true; }
  hosting::TMethodType DispatchMethodType() const override {
    return FSettings.WebDispatch.MethodType;
  }
  bool DispatchRequest(web::TCustomWebDispatcher& sender, hosting::TWebRequest& request,
                       hosting::TWebResponse& response) override;
  const web::TMask& DispatchMask() const override { return FMask; }

private:
  void HandleRequest(hosting::TWebRequest& request, hosting::TWebResponse& response);
  void HandleRest(std::string_view remainder, hosting::TWebRequest& request,
                  hosting::TWebResponse& response);
  void HandleJson(hosting::TWebRequest& request, hosting::TWebResponse& response);
  void HandleCache(std::string_view remainder, hosting::TWebRequest& request,
                   hosting::TWebResponse& response);
  void HandleTunnel(hosting::TWebRequest& request, hosting::TWebResponse& response);

  // Finds or creates the request's session and makes it the thread's current one. Null
  // when the identifier names no valid session, or when the authentication manager
  // refused to open one; the refusal is then answered already. created tells whether the
  // session is new. A client address over its rate of new sessions gets ETooManySessions
  // instead.
  std::shared_ptr<TDSSession> LoadSession(std::string_view sessionId,
                                          const hosting::TWebRequest& request,
                                          hosting::TWebResponse& response, bool* created = nullptr);

  TSettings FSettings;
  std::string FDSContext, FRESTContext, FCacheContext;
  std::string FServerName;
  web::TMask FMask;
};

} // namespace server
