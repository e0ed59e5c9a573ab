/*
 * Decides whether a request's credentials are accepted and whether a set of roles satisfies a
 * rule. Authenticate splits the Authorization header into scheme and credentials and asks the user
 * event or the token event, which also fills in the roles; TRoleRule::Permits weighs roles against
 * a rule. A manager with neither event set accepts nobody.
 */
#include "server/AuthenticationManager.h"

#include <algorithm>

#include "hosting/HttpText.h"
#include "hosting/WebRequest.h"

namespace server {

namespace {

bool Holds(const std::vector<std::string>& roles, const std::string& role) {
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

std::string_view TrimmedView(std::string_view text) {
  // The cast keeps bytes from 0x80 up, negative where char is signed, from being trimmed as
  // blanks.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ')
    text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ')
    text.remove_suffix(1);
  return text;
}

} // namespace

bool TRoleRule::Permits(const std::vector<std::string>& userRoles) const {
  // Denied roles go first, so with staff allowed and guest denied a user holding both is refused.
  for (const std::string& role : userRoles)
    if (Holds(Denied, role))
      return false;
  if (Allowed.empty())
    return true;
  return std::any_of(userRoles.begin(), userRoles.end(),
                     [&](const std::string& role) { return Holds(Allowed, role); });
}

std::string TRoleRule::Text() const {
  std::string text;
  for (const std::string& role : Allowed)
    text += (text.empty() ? "" : ",") + role;
  for (const std::string& role : Denied)
    text += (text.empty() ? "!" : ",!") + role;
  return text;
}

// The base is built first, so it reads settings.Name before FSettings takes settings over.
TDSAuthenticationManager::TDSAuthenticationManager(TSettings settings)
    : hosting::TComponent(settings.Name), FSettings(std::move(settings)) {}

std::vector<std::string> TDSAuthenticationManager::AcceptedSchemes() const {
  return FSettings.OnTokenAuthenticate ? FSettings.TokenSchemes : std::vector<std::string>{};
}

TAuthenticationResult
TDSAuthenticationManager::Authenticate(const hosting::TWebRequest& request) const {
  TAuthenticationResult result;
  const std::string header = request.Authorization();
  const std::string_view authorization = TrimmedView(header);
  // "Bearer abc" gives the scheme "Bearer" and, past its 6 characters, the credentials "abc". Both
  // are views into header and must not outlive it.
  const std::string_view scheme = authorization.substr(0, authorization.find_first_of(" \t"));
  try {
    if (authorization.empty() || hosting::SameText(scheme, "Basic")) {
      result.UserName = request.AuthUserName();
      if (FSettings.OnUserAuthenticate)
        result.Accepted = FSettings.OnUserAuthenticate(result.UserName, request.AuthPassword(),
                                                       request, result.Roles);
    } else if (FSettings.OnTokenAuthenticate &&
               std::any_of(FSettings.TokenSchemes.begin(), FSettings.TokenSchemes.end(),
                           [&](const std::string& s) { return hosting::SameText(s, scheme); })) {
      result.Accepted =
          FSettings.OnTokenAuthenticate(scheme, TrimmedView(authorization.substr(scheme.size())),
                                        request, result.UserName, result.Roles);
    }
  } catch (const std::exception&) {
    result.Accepted = false;
  }
  // An event may have filled in roles before it refused or threw.
  if (!result.Accepted)
    result.Roles.clear();
  return result;
}

} // namespace server
