#pragma once
// TWebRequest: the read-only view handlers get of one HTTP request. It lives for
// one request on its connection thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hosting/HttpRequest.h"
#include "hosting/HttpTypes.h"
#include "hosting/Strings.h"

namespace hosting {

class TWebRequest {
public:
  explicit TWebRequest(THttpRequest&& request);
  explicit TWebRequest(const THttpRequest& request);

  // The field table (numbers as in the request field table).
  const std::string& Method() const { return FRequest.Method; } // 0
  TMethodType MethodType() const { return FMethodType; }
  const std::string& ProtocolVersion() const { return FRequest.Version; } // 1
  std::string URL() const { return {}; }                                  // 2
  const std::string& Query() const { return FRequest.Query; }             // 3
  const std::string& PathInfo() const { return FRequest.Path; }           // 4
  const std::string& PathTranslated() const { return FRequest.Path; }     // 5
  std::string CacheControl() const;                                       // 6
  TDateTime Date() const;                                                 // 7, raises on a bad date
  std::string Accept() const;                                             // 8
  std::string From() const;                                               // 9
  std::string Host() const;                                               // 10
  TDateTime IfModifiedSince() const;                                      // 11
  std::string Referer() const;                                            // 12
  std::string UserAgent() const;                                          // 13
  std::string ContentEncoding() const;                                    // 14
  std::string ContentType() const;                                        // 15, without "charset"
  int64_t ContentLength() const;                                          // 16
  std::string ContentVersion() const;                                     // 17
  std::string DerivedFrom() const;                                        // 18
  TDateTime Expires() const;                                              // 19
  std::string Title() const;                                              // 20
  const std::string& RemoteAddr() const { return FRequest.RemoteAddr; }   // 21
  std::string RemoteHost() const;                                         // 22
  std::string ScriptName() const { return {}; }                           // 23
  int64_t ServerPort() const;                                             // 24
  const std::string& Content() const;                                     // 25
  std::string Connection() const;                                         // 26
  std::string Cookie() const { return {}; }                               // 27
  std::string Authorization() const;                                      // 28

  const std::string& InternalPathInfo() const { return FRequest.Path; }
  std::string InternalScriptName() const { return {}; }
  const std::string& RawPathInfo() const { return FRequest.RawPath; }
  const std::string& RemoteIP() const { return FRequest.RemoteAddr; }

  // Built on first use; decoding errors raise EWebError with the host's texts.
  const TStrings& QueryFields() const;
  const TStrings& ContentFields() const;
  const TStrings& CookieFields() const;

  // Value of the first header line named name (any case), or empty.
  std::string GetHeader(std::string_view name) const;
  bool HasHeader(std::string_view name) const;

  // The next bytes of Content.
  size_t ReadClient(char* buffer, size_t count);
  std::string ReadString(size_t count);

  const std::string& AuthUserName() const { return FRequest.AuthUserName; }
  const std::string& AuthPassword() const { return FRequest.AuthPassword; }
  const THttpRequest& Raw() const { return FRequest; }

private:
  // Whether Content is the body itself: a form body or one that is valid UTF-8.
  bool BodyIsText() const;

  THttpRequest FRequest;
  TMethodType FMethodType;
  // The body is kept once: Content reads it in place unless it must be converted.
  mutable std::optional<bool> FBodyIsText;
  mutable std::optional<std::string> FConvertedContent;
  size_t FReadPosition = 0;
  mutable std::optional<TStrings> FQueryFields;
  mutable std::optional<TStrings> FContentFields;
  mutable std::optional<TStrings> FCookieFields;
};

} // namespace hosting
