/*
 * Collects the status, content type and headers of a reply, then hands the whole object to the
 * sink. The setters only store values, so they must run before SendResponse to show in what is
 * written. FSent stops a second write.
 */
#include "hosting/WebResponse.h"

#include "hosting/HttpText.h"

namespace hosting {

TWebResponse::TWebResponse(const TWebRequest& request, IResponseSink* sink)
    : FVersion(request.ProtocolVersion()), FSink(sink) {}

void TWebResponse::SetStatusCode(int code) {
  FStatusCode = code;
  FReasonString = std::string(ReasonPhraseOf(code));
}

// Moves a charset parameter into FCharset and joins the other parts again: text/html;
// charset="utf-8"; x=1 is stored as "text/html; x=1" with the charset utf-8, its quotes removed.
void TWebResponse::SetContentType(std::string_view value) {
  std::string type;
  std::string charset;
  bool hasCharset = false;
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(';', start);
    if (end == std::string_view::npos)
      end = value.size();
    std::string_view part = TrimBlanks(value.substr(start, end - start));
    size_t equals = part.find('=');
    if (start > 0 && equals != std::string_view::npos &&
        SameText(TrimBlanks(part.substr(0, equals)), "charset")) {
      std::string_view name = TrimBlanks(part.substr(equals + 1));
      if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
        name = name.substr(1, name.size() - 2);
      charset = std::string(name);
      hasCharset = true;
    } else if (start == 0 || !part.empty()) {
      type += (start > 0 ? "; " : "") + std::string(part);
    }
    start = end + 1;
  }
  // Without a charset parameter, text types get the default, and other types leave FCharset as it
  // was.
  if (hasCharset)
    FCharset = std::move(charset);
  else if (StartsWithText(type, "text/"))
    FCharset = "ISO-8859-1";
  FContentType = std::move(type);
}

void TWebResponse::SetCustomHeader(std::string_view name, std::string value) {
  FCustomHeaders.SetValue(name, std::move(value));
}

void TWebResponse::SendResponse() {
  if (FSent)
    return;
  // Set before the write, so if WriteResponse raises, a later call does not start a second
  // response on the same connection.
  FSent = true;
  // Without a sink the response is just marked as sent.
  if (FSink)
    FSink->WriteResponse(*this);
}

void TWebResponse::SendRedirect(const std::string& location) {
  if (FSent)
    return;
  FSent = true;
  SetStatusCode(status::MovedTemporarily);
  Location = location;
}

} // namespace hosting
