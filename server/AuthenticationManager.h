#pragma once
// TDSAuthenticationManager: the check a request must pass to open a REST session, and the
// roles that decide which classes and methods a session may call.
//
//   server::TDSAuthenticationManager manager({
//       .OnUserAuthenticate = [](const std::string& user, const std::string& password,
//                                const hosting::TWebRequest& request,
//                                std::vector<std::string>& roles) {
//         if (user != "ann" || password != Secret()) return false;
//         roles = {"staff"};
//         return true;
//       }});
//   dispatcherSettings.AuthenticationManager = &manager;
//
// A scheme other than Basic ("Bearer") reaches the manager only when the HTTP server lets
// it through (THTTPWebBridge::TSettings::AuthSchemes); otherwise the connection closes.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "hosting/Component.h"

namespace hosting {
class TWebRequest;
}

namespace server {

// Which roles may call a class or a method. A session passes when it holds none of the
// denied roles and, if any role is allowed, at least one of those. Roles are compared
// exactly.
struct TRoleRule {
  std::vector<std::string> Allowed;
  std::vector<std::string> Denied;
  bool Empty() const { return Allowed.empty() && Denied.empty(); }
  bool Permits(const std::vector<std::string>& userRoles) const;
  // The metadata's "RoleName" text: the allowed roles, then each denied one after "!",
  // joined by ","; empty for no rule.
  std::string Text() const;
};

struct TAuthenticationResult {
  bool Accepted = false;
  std::string UserName; // the user the credentials named, accepted or not
  std::vector<std::string> Roles;
};

class TDSAuthenticationManager : public hosting::TComponent {
public:
  // Basic credentials (empty when the request has none). True accepts them; roles are
  // the user's.
  using TUserAuthenticateEvent =
      std::function<bool(const std::string& user, const std::string& password,
                         const hosting::TWebRequest& request, std::vector<std::string>& roles)>;
  // The credentials of one of TokenSchemes, the text after the scheme. True accepts them
  // and names the user and the roles.
  using TTokenAuthenticateEvent = std::function<bool(
      std::string_view scheme, std::string_view credentials, const hosting::TWebRequest& request,
      std::string& user, std::vector<std::string>& roles)>;

  struct TSettings {
    std::string Name = "DSAuthenticationManager1";
    TUserAuthenticateEvent OnUserAuthenticate{};
    TTokenAuthenticateEvent OnTokenAuthenticate{};
    // Schemes besides Basic handed to OnTokenAuthenticate, compared without regard to case.
    std::vector<std::string> TokenSchemes{"Bearer"};
  };

  TDSAuthenticationManager() : TDSAuthenticationManager(TSettings{}) {}
  explicit TDSAuthenticationManager(TSettings settings);

  const TSettings& Settings() const { return FSettings; }
  // The schemes this manager takes besides Basic: TokenSchemes when a token event is set.
  std::vector<std::string> AcceptedSchemes() const;

  // Checks the request's credentials. An event that throws refuses them.
  TAuthenticationResult Authenticate(const hosting::TWebRequest& request) const;

private:
  TSettings FSettings;
};

} // namespace server
