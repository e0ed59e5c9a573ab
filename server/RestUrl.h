#pragma once
// Reading REST request paths: contexts, the /class/method/arguments grammar, segment
// decoding, argument typing, method-name prefixes and the session identifier in "Pragma".
// Pure text functions; no request or socket involved.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/Json.h"

namespace server {

inline constexpr std::string_view InvalidRestFormatMessage =
    "Invalid request format. /className/methodName and eventual parameters expected.";

// Consumes one path segment equal to context (ignoring case) from the start of text.
// On a match returns the remainder, which starts with "/" or "?" or is empty.
std::optional<std::string_view> ConsumeContext(std::string_view text, std::string_view context);

// Decodes one REST path segment: %XX bytes, %uXXXX / %UXXXX UTF-16 units (as UTF-8),
// escapes with non-hex digits dropped, "+" kept; the bytes are read as UTF-8.
std::string DecodeRestSegment(std::string_view segment);

struct TRestCallPath {
  std::string ClassName;
  std::string MethodName;
  std::vector<std::string> Arguments; // decoded, in order
};

// Splits "/class/method[/arg...]"; raises EWebError InvalidRestFormatMessage when the
// class or the method segment is missing.
TRestCallPath ParseRestCallPath(std::string_view remainder);

// Types a path argument: "true"/"false" (any case), "null" (exact), a decimal number,
// or else a string.
std::unique_ptr<TJSONValue> TypeRestArgument(std::string_view text);

// The call text for a request method: GET keeps the method name, POST/PUT/DELETE put
// "update"/"accept"/"cancel" in front, except for the built-in classes and quoted names.
std::string RestCallText(std::string_view httpMethod, const TRestCallPath& path);

// The "dssession" item of a "Pragma" header value, or empty.
std::string SessionIdFromPragma(std::string_view pragma);
// The same without a copy: a view of pragma, or of unquoted when the item had quotes.
std::string_view SessionIdInPragma(std::string_view pragma, std::string& unquoted);

} // namespace server
