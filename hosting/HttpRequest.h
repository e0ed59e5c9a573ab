#pragma once
// One request as the server read it off the wire, before any handler sees it.
// Produced by the request reader; read through TWebRequest.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hosting {

struct THttpRequest {
  std::string Method;  // upper case; already replaced by a non-empty X-HTTP-Method-Override
  std::string Target;  // request target as received
  std::string Version; // text after the request line's last blank, e.g. "HTTP/1.1"
  std::string RequestLine; // as received, for the logs
  // Header lines in order; values trimmed, continuation lines joined by one blank.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Query;    // target text after its first "?", not decoded
  std::string RawPath;  // target up to its first "?", exactly as received
  std::string Path;     // decoded path (PathInfo)
  std::string HostText; // "Host" header, or the absolute URL's host when that header is empty
  std::string Body;     // body bytes; for a form body, the form text
  bool HasBody = false;
  bool IsFormBody = false;
  std::string AuthUserName; // from a Basic "Authorization"
  std::string AuthPassword;
  std::string RemoteAddr; // textual client address (IPv6 in full, upper-case hex)
  uint16_t RemotePort = 0;
  uint16_t LocalPort = 0;
};

// Value of the first header line named name (any case), or null.
const std::string* FindHeader(const THttpRequest& request, std::string_view name);
// The same as a view (valid while the headers are unchanged), or empty.
std::string_view FindHeaderText(const THttpRequest& request, std::string_view name);

} // namespace hosting
