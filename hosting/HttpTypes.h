#pragma once
// Protocol words of the HTTP host: method types, status codes, header names and
// the errors the host raises. Text appears only at the wire.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace hosting {

// Seconds since the Unix epoch, UTC; -1 means "no date".
using TDateTime = int64_t;
inline constexpr TDateTime NoDate = -1;

enum class TMethodType { mtAny, mtGet, mtPut, mtPost, mtHead };

// "GET", "PUT", "POST", "HEAD" (exact case) map to their type; anything else is mtAny.
TMethodType MethodTypeOf(std::string_view method);

// Reason phrase of the host's table; "Unknown Response Code" for other codes.
std::string_view ReasonPhraseOf(int statusCode);

namespace status {
inline constexpr int Continue = 100;
inline constexpr int OK = 200;
inline constexpr int Created = 201;
inline constexpr int MovedTemporarily = 302;
inline constexpr int NotModified = 304;
inline constexpr int BadRequest = 400;
inline constexpr int Unauthorized = 401;
inline constexpr int Forbidden = 403;
inline constexpr int NotFound = 404;
inline constexpr int Conflict = 409;
inline constexpr int LengthRequired = 411;
inline constexpr int EntityTooLarge = 413;
inline constexpr int ExpectationFailed = 417;
inline constexpr int InternalServerError = 500;
inline constexpr int NotImplemented = 501;
} // namespace status

namespace header {
inline constexpr std::string_view Accept = "Accept";
inline constexpr std::string_view Authorization = "Authorization";
inline constexpr std::string_view CacheControl = "Cache-Control";
inline constexpr std::string_view Connection = "Connection";
inline constexpr std::string_view ContentEncoding = "Content-Encoding";
inline constexpr std::string_view ContentLength = "Content-Length";
inline constexpr std::string_view ContentType = "Content-Type";
inline constexpr std::string_view ContentVersion = "Content-Version";
inline constexpr std::string_view Cookie = "Cookie";
inline constexpr std::string_view Cookie2 = "Cookie2";
inline constexpr std::string_view Date = "Date";
inline constexpr std::string_view Expect = "Expect";
inline constexpr std::string_view Expires = "Expires";
inline constexpr std::string_view Host = "Host";
inline constexpr std::string_view IfModifiedSince = "If-Modified-Since";
inline constexpr std::string_view LastModified = "Last-Modified";
inline constexpr std::string_view Location = "Location";
inline constexpr std::string_view MethodOverride = "X-HTTP-Method-Override";
inline constexpr std::string_view Pragma = "Pragma";
inline constexpr std::string_view Server = "Server";
inline constexpr std::string_view SetCookie = "Set-Cookie";
inline constexpr std::string_view TransferEncoding = "Transfer-Encoding";
inline constexpr std::string_view WWWAuthenticate = "WWW-Authenticate";
} // namespace header

// Base of the failures the system raises; what() is the message shown to users.
class EWebError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The client has gone (reset, aborted, shut down): the request ends quietly.
class ESocketClosed : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

} // namespace hosting
