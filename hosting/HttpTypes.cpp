/*
 * Maps method names and status codes to the host's own values by fixed comparisons, with a
 * fallback in place of an error for input it does not know.
 */
#include "hosting/HttpTypes.h"

namespace hosting {

// The comparison is case-sensitive, so "get" gives mtAny, as does "DELETE". The request reader
// upper-cases the method it stores, including one taken from the override header.
TMethodType MethodTypeOf(std::string_view method) {
  if (method == "GET")
    return TMethodType::mtGet;
  if (method == "PUT")
    return TMethodType::mtPut;
  if (method == "POST")
    return TMethodType::mtPost;
  if (method == "HEAD")
    return TMethodType::mtHead;
  return TMethodType::mtAny;
}

// The views refer to string literals and stay valid for the whole run, so callers may keep them.
// The texts go by this table and not by the standard's current wording: 302 is "Moved
// Temporarily".
std::string_view ReasonPhraseOf(int statusCode) {
  switch (statusCode) {
  case 100:
    return "Continue";
  case 200:
    return "OK";
  case 201:
    return "Created";
  case 202:
    return "Accepted";
  case 203:
    return "Non-authoritative Information";
  case 204:
    return "No Content";
  case 205:
    return "Reset Content";
  case 206:
    return "Partial Content";
  case 301:
    return "Moved Permanently";
  case 302:
    return "Moved Temporarily";
  case 303:
    return "See Other";
  case 304:
    return "Not Modified";
  case 305:
    return "Use Proxy";
  case 400:
    return "Bad Request";
  case 401:
    return "Unauthorized";
  case 403:
    return "Forbidden";
  case 404:
    return "Not Found";
  case 405:
    return "Method not allowed";
  case 406:
    return "Not Acceptable";
  case 407:
    return "Proxy Authentication Required";
  case 408:
    return "Request Timeout";
  case 409:
    return "Conflict";
  case 410:
    return "Gone";
  case 411:
    return "Length Required";
  case 412:
    return "Precondition Failed";
  case 413:
    return "Request Entity Too Long";
  case 414:
    return "Request-URI Too Long. 256 Chars max";
  case 415:
    return "Unsupported Media Type";
  case 417:
    return "Expectation Failed";
  case 500:
    return "Internal Server Error";
  case 501:
    return "Not Implemented";
  case 502:
    return "Bad Gateway";
  case 503:
    return "Service Unavailable";
  case 504:
    return "Gateway timeout";
  case 505:
    return "HTTP version not supported";
  // Codes without a case, such as 402 or 416, also end here.
  default:
    return "Unknown Response Code";
  }
}

} // namespace hosting
