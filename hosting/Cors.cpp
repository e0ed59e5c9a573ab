#include "hosting/Cors.h"

#include <algorithm>

namespace hosting {

namespace {

constexpr int NoContent = 204;
constexpr const char* AllowedMethods = "GET, POST, PUT, DELETE";
// The session header, JSON bodies and credentials; the rest are safelisted anyway.
constexpr const char* AllowedHeaders = "Pragma, Content-Type, Authorization";
constexpr const char* PreflightMaxAge = "600";

} // namespace

TCorsPolicy::TCorsPolicy(TCorsSettings settings) : FSettings(std::move(settings)) {
  FAnyOrigin =
      std::find(FSettings.Origins.begin(), FSettings.Origins.end(), "*") != FSettings.Origins.end();
}

bool TCorsPolicy::Apply(const TWebRequest& request, TWebResponse& response) const {
  if (!Enabled())
    return false;
  const std::string origin = request.GetHeader("Origin");
  if (origin.empty())
    return false;
  // Origins compare exactly: a browser sends scheme, host and port as it loaded the page.
  const bool listed = std::find(FSettings.Origins.begin(), FSettings.Origins.end(), origin) !=
                      FSettings.Origins.end();
  if (!listed && !FAnyOrigin)
    return false;
  if (listed) {
    // A named origin may send credentials; the answer then varies by origin.
    response.SetCustomHeader("Access-Control-Allow-Origin", origin);
    response.SetCustomHeader("Access-Control-Allow-Credentials", "true");
    response.SetCustomHeader("Vary", "Origin");
  } else {
    response.SetCustomHeader("Access-Control-Allow-Origin", "*");
  }
  const bool preflight =
      request.Method() == "OPTIONS" && !request.GetHeader("Access-Control-Request-Method").empty();
  if (!preflight) {
    response.SetCustomHeader("Access-Control-Expose-Headers", "Pragma");
    return false;
  }
  response.SetCustomHeader("Access-Control-Allow-Methods", AllowedMethods);
  response.SetCustomHeader("Access-Control-Allow-Headers", AllowedHeaders);
  response.SetCustomHeader("Access-Control-Max-Age", PreflightMaxAge);
  response.SetStatusCode(NoContent);
  response.SetContentType("");
  response.SetContent("");
  return true;
}

} // namespace hosting
