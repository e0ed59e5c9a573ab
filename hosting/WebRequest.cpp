/*
 * Answers a handler's questions about one request from the THttpRequest it holds. Most getters
 * look up a header on each call, while the body conversion and the field lists are made on first
 * use and kept in mutable members. That lazy state has no lock, so an object must stay with one
 * thread at a time. Content is the centre: ContentLength, ContentFields and ReadClient all follow
 * its choice between query, body as received and converted body.
 */
#include "hosting/WebRequest.h"

#include <algorithm>
#include <cstring>

#include "hosting/HttpDate.h"
#include "hosting/HttpText.h"
#include "hosting/UrlCoding.h"

namespace hosting {

namespace {

// Splits the host text into host and port text. A bracketed IPv6 literal is kept whole.
std::pair<std::string_view, std::string_view> SplitHostText(std::string_view text) {
  size_t colon;
  // The search for the port starts after the "]", so the colons inside "[::1]:8080" are passed
  // over and the parts are "[::1]" and "8080".
  size_t bracket = text.find(']');
  if (!text.empty() && text.front() == '[' && bracket != std::string_view::npos)
    colon = text.find(':', bracket);
  else
    colon = text.find(':');
  if (colon == std::string_view::npos)
    return {text, {}};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

int64_t DecimalOrMinusOne(std::string_view text) {
  // Eighteen digits fit int64_t whatever they are, so the loop needs no overflow check. Signs and
  // blanks also give -1.
  if (text.empty() || text.size() > 18)
    return -1;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

} // namespace

// Taken by reference, so a request read off the wire is moved once, not twice.
TWebRequest::TWebRequest(THttpRequest&& request)
    : FRequest(std::move(request)), FMethodType(MethodTypeOf(FRequest.Method)) {}

// Copies the request for callers that keep theirs. Both constructors read the method from
// FRequest, not from the parameter, which may have been moved from; this relies on FRequest being
// declared before FMethodType.
TWebRequest::TWebRequest(const THttpRequest& request)
    : FRequest(request), FMethodType(MethodTypeOf(FRequest.Method)) {}

bool TWebRequest::BodyIsText() const {
  // A form body is not scanned here, as DecodeField checks and converts each field by itself. Any
  // other body is scanned once and the answer kept.
  if (!FBodyIsText)
    FBodyIsText = FRequest.IsFormBody || IsValidUtf8(FRequest.Body);
  return *FBodyIsText;
}

const std::string& TWebRequest::Content() const {
  // Without a body the query stands in as the content, which ContentLength, ContentFields and
  // ReadClient then follow.
  if (!FRequest.HasBody)
    return FRequest.Query;
  if (BodyIsText())
    return FRequest.Body;
  // Converted once and kept, so the returned reference stays good as long as this object does.
  if (!FConvertedContent)
    FConvertedContent = Latin1ToUtf8(FRequest.Body);
  return *FConvertedContent;
}

std::string TWebRequest::GetHeader(std::string_view name) const {
  const std::string* value = FindHeader(FRequest, name);
  return value ? *value : std::string();
}

// Tells a header with an empty value from a missing one, which GetHeader cannot.
bool TWebRequest::HasHeader(std::string_view name) const {
  return FindHeader(FRequest, name) != nullptr;
}

std::string TWebRequest::CacheControl() const {
  return GetHeader(header::CacheControl);
}
TDateTime TWebRequest::Date() const {
  return ParseHttpDate(GetHeader(header::Date));
}
std::string TWebRequest::Accept() const {
  return GetHeader(header::Accept);
}
std::string TWebRequest::From() const {
  return GetHeader("From");
}
std::string TWebRequest::Host() const {
  return std::string(SplitHostText(FRequest.HostText).first);
}
TDateTime TWebRequest::IfModifiedSince() const {
  return ParseHttpDate(GetHeader(header::IfModifiedSince));
}
std::string TWebRequest::Referer() const {
  return GetHeader("Referer");
}
std::string TWebRequest::UserAgent() const {
  return GetHeader("User-Agent");
}
std::string TWebRequest::ContentEncoding() const {
  return GetHeader(header::ContentEncoding);
}

std::string TWebRequest::ContentType() const {
  std::string value = GetHeader(header::ContentType);
  std::string result;
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(';', start);
    if (end == std::string::npos)
      end = value.size();
    std::string_view part = TrimBlanks(std::string_view(value).substr(start, end - start));
    // The type itself, at start 0, is not tested. "text/html; charset=utf-8; boundary=x" gives
    // "text/html; boundary=x"; a parameter such as "charsetx=1" stays, because "=" must follow the
    // name, blanks aside.
    bool isCharset = start > 0 && StartsWithText(part, "charset") &&
                     TrimBlanks(part.substr(7)).substr(0, 1) == "=";
    if (!isCharset && !(start > 0 && part.empty()))
      result += (start > 0 ? "; " : "") + std::string(part);
    start = end + 1;
  }
  return result;
}

// Gives the size of Content without converting the body just to measure it: four Latin-1 bytes,
// one of them 0xE9, count as five.
int64_t TWebRequest::ContentLength() const {
  if (!FRequest.HasBody || BodyIsText() || FConvertedContent)
    return static_cast<int64_t>(Content().size());
  // Each byte above 0x7F will take two.
  const auto high = std::ranges::count_if(FRequest.Body, [](char c) { return c & 0x80; });
  return static_cast<int64_t>(FRequest.Body.size()) + high;
}
std::string TWebRequest::ContentVersion() const {
  return GetHeader("CONTENT_VERSION");
}
std::string TWebRequest::DerivedFrom() const {
  return GetHeader("Derived-From");
}
TDateTime TWebRequest::Expires() const {
  return ParseHttpDate(GetHeader(header::Expires));
}
std::string TWebRequest::Title() const {
  return GetHeader("Title");
}
std::string TWebRequest::RemoteHost() const {
  return GetHeader("REMOTE_HOST");
}

// "example.com" and "example.com:" give the local port, "example.com:8080" gives 8080 and
// "example.com:abc" gives -1.
int64_t TWebRequest::ServerPort() const {
  std::string_view port = SplitHostText(FRequest.HostText).second;
  if (port.empty())
    return FRequest.LocalPort;
  return DecimalOrMinusOne(port);
}

std::string TWebRequest::Connection() const {
  return GetHeader(header::Connection);
}
std::string TWebRequest::Authorization() const {
  return GetHeader(header::Authorization);
}

const TStrings& TWebRequest::QueryFields() const {
  // When decoding raises, the member stays unset, so the next call decodes again and raises the
  // same error.
  if (!FQueryFields)
    FQueryFields = DecodeFields(FRequest.Query);
  return *FQueryFields;
}

const TStrings& TWebRequest::ContentFields() const {
  // With no body Content is the query, so these are then the query's fields.
  if (!FContentFields)
    FContentFields = ContentLength() > 0 ? DecodeFields(Content()) : TStrings();
  return *FContentFields;
}

const TStrings& TWebRequest::CookieFields() const {
  if (!FCookieFields) {
    TStrings cookies;
    // Every Cookie and Cookie2 line adds to the same list, in the order received.
    for (const auto& [name, value] : FRequest.Headers)
      if (SameText(name, header::Cookie) || SameText(name, header::Cookie2))
        AddCookies(cookies, value);
    FCookieFields = std::move(cookies);
  }
  return *FCookieFields;
}

size_t TWebRequest::ReadClient(char* buffer, size_t count) {
  const std::string& content = Content();
  // Content does not change between calls and the position moves only by clamped counts, so this
  // cannot wrap below zero. At the end the result is 0.
  size_t available = content.size() - FReadPosition;
  if (count > available)
    count = available;
  std::memcpy(buffer, content.data() + FReadPosition, count);
  FReadPosition += count;
  return count;
}

std::string TWebRequest::ReadString(size_t count) {
  // Room for the full count is made first, then cut to what ReadClient delivered, so ask only for
  // sizes worth allocating.
  std::string result(count, '\0');
  result.resize(ReadClient(result.data(), count));
  return result;
}

} // namespace hosting
