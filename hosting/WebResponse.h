#pragma once
// TWebResponse: what a handler fills for one request. The wire form is written
// by the server (ResponseWriter); SendResponse asks the connection to write it now.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hosting/HttpTypes.h"
#include "hosting/Stream.h"
#include "hosting/Strings.h"
#include "hosting/WebRequest.h"

namespace hosting {

class TWebResponse;

// Implemented by the connection: writes the response's head and body now.
// Raises ESocketClosed when the client has gone.
class IResponseSink {
public:
  virtual ~IResponseSink() = default;
  virtual void WriteResponse(TWebResponse& response) = 0;
};

class TWebResponse {
public:
  // sink may be null (nothing is written; Sent still becomes true).
  TWebResponse(const TWebRequest& request, IResponseSink* sink);

  int StatusCode() const { return FStatusCode; }
  void SetStatusCode(int code); // also sets ReasonString from the reason table
  const std::string& ReasonString() const { return FReasonString; }
  void SetReasonString(std::string reason) { FReasonString = std::move(reason); }

  // Media type without "charset"; setting a value with a "charset" parameter moves
  // it to Charset(), a "text/..." type without one gets "ISO-8859-1".
  const std::string& ContentType() const { return FContentType; }
  void SetContentType(std::string_view value);
  const std::string& Charset() const { return FCharset; }
  // Empty: the content type goes out without a charset (bytes that are no text).
  void SetCharset(std::string value) { FCharset = std::move(value); }

  // Body text, UTF-8 inside the program; encoded in Charset() on the wire.
  const std::string& Content() const { return FContent; }
  void SetContent(std::string text) { FContent = std::move(text); }
  TStream* ContentStream() const { return FContentStream.get(); }
  void SetContentStream(std::unique_ptr<TStream> stream) { FContentStream = std::move(stream); }
  int64_t ContentLength() const { return FContentLength; } // ignored on the wire
  void SetContentLength(int64_t length) { FContentLength = length; }

  std::string ContentEncoding, ContentVersion, Location, Realm, Server;
  std::string WWWAuthenticate, Allow, DerivedFrom, Title;
  TDateTime Date = NoDate, Expires = NoDate, LastModified = NoDate;
  std::vector<std::string> Cookies;
  // Why this is an error answer, for the error log; never sent.
  std::string ErrorMessage;
  // A probe's answer (/healthz, /metrics) that the access log and the counters leave out.
  bool Unlogged = false;

  // Setting a header replaces one of the same name; an empty value removes it.
  const TStrings& CustomHeaders() const { return FCustomHeaders; }
  void SetCustomHeader(std::string_view name, std::string value);

  const std::string& Version() const { return FVersion; }
  bool Sent() const { return FSent; }
  void SendResponse();
  void SendRedirect(const std::string& location);

private:
  int FStatusCode = 200;
  std::string FReasonString = "OK";
  std::string FContentType = "text/html";
  std::string FCharset = "ISO-8859-1";
  std::string FContent;
  std::unique_ptr<TStream> FContentStream;
  int64_t FContentLength = -1;
  TStrings FCustomHeaders;
  std::string FVersion;
  bool FSent = false;
  IResponseSink* FSink = nullptr;
};

} // namespace hosting
