/*
 * Turns a finished response into HTTP/1.1 bytes and hands them to an output, at most once per
 * writer. WriteResponse first applies the realm, since that can change status and body, then picks
 * the stream or the text as body, formats the head with that body's length, and writes. The head
 * is built in one string by small append helpers, with just the custom headers going through
 * folding. The write-once flag, the keep-alive settings and the byte counts live in the writer;
 * the formatting functions keep no state.
 */
#include "hosting/ResponseWriter.h"

#include <algorithm>
#include <charconv>
#include <memory>

#include "hosting/HttpDate.h"
#include "hosting/HttpText.h"

namespace hosting {

namespace {

constexpr std::string_view CRLF = "\r\n";
// Measured on the value alone; the header name and the blank that starts a continuation line are
// not counted.
constexpr size_t FoldWidth = 78;

bool IsFoldPoint(char c) {
  return c == ' ' || c == '\t' || c == ',';
}

void AddHeader(std::string& head, std::string_view name, std::string_view value) {
  AppendAsciiHeaderText(head, name);
  head += ": ";
  AppendAsciiHeaderText(head, value);
  head += CRLF;
}

template <class TNumber> void AddNumber(std::string& head, TNumber number) {
  char digits[24];
  // The 24 characters hold the longest 64-bit value (20 characters), so the result's error code is
  // not looked at. to_chars writes no terminator, hence the append by range.
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  head.append(digits, end);
}

// A header line "name: <prefix><number>", without a string for the number.
template <class TNumber>
void AddNumberHeader(std::string& head, std::string_view name, std::string_view prefix,
                     TNumber number) {
  // Name and prefix go in as they are, without AppendAsciiHeaderText, so pass fixed text here, not
  // text from a response.
  head += name;
  head += ": ";
  head += prefix;
  AddNumber(head, number);
  head += CRLF;
}

// FoldedHeaderLine appended to head.
void AddFoldedHeader(std::string& head, std::string_view name, std::string_view value) {
  AppendAsciiHeaderText(head, name);
  head += ": ";
  const size_t valueStart = head.size();
  AppendAsciiHeaderText(head, value);
  if (head.size() - valueStart <= FoldWidth) { // nothing to fold
    head += CRLF;
    return;
  }
  // The value is measured and cut as it stands after AppendAsciiHeaderText, not as passed in. It
  // is copied out because head is cut back and refilled while rest still points into the copy.
  const std::string clean = head.substr(valueStart);
  head.resize(valueStart);
  std::string_view rest = clean;
  while (rest.size() > FoldWidth) {
    size_t cut = std::string_view::npos;
    // Searches backwards for the longest piece that fits. Index 78 exists because rest is longer
    // than 78, and index 0 is left out so that a blank in front cannot give an empty piece.
    for (size_t i = FoldWidth; i > 0; --i)
      if (IsFoldPoint(rest[i])) {
        cut = i;
        break;
      }
    // No fold point within the width: take the next one after it, so an unbroken word stays whole
    // on an overlong line. With its single blank at index 100, a 200-character value becomes
    // pieces of 100 and 99.
    if (cut == std::string_view::npos)
      for (size_t i = FoldWidth + 1; i < rest.size(); ++i)
        if (IsFoldPoint(rest[i])) {
          cut = i;
          break;
        }
    if (cut == std::string_view::npos)
      break;
    // A comma belongs to the value and stays at the end of the piece, making it 79 characters when
    // found at index 78. A blank or tab is dropped, as the continuation line's own blank replaces
    // it.
    head += rest.substr(0, rest[cut] == ',' ? cut + 1 : cut);
    rest = rest.substr(cut + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
      rest.remove_prefix(1);
    // Only blanks were left: stopping here avoids a continuation line with nothing on it.
    if (rest.empty())
      break;
    head += "\r\n ";
  }
  head += rest;
  head += CRLF;
}

bool IsAscii(std::string_view text) {
  return AsciiPrefixLength(text) == text.size();
}

} // namespace

void IByteOutput::WriteStream(TStream& stream) {
  stream.Rewind();
  // On the heap: connection threads have small stacks. No larger than the stream.
  const size_t size = static_cast<size_t>(std::clamp<uint64_t>(stream.Size(), 1, 65536));
  auto buffer = std::make_unique_for_overwrite<char[]>(size);
  while (size_t n = stream.Read(buffer.get(), size))
    Write(std::string_view(buffer.get(), n));
}

void ApplyRealm(TWebResponse& response) {
  if (response.Realm.empty())
    return;
  // A realm overrides whatever status was set before; a body or stream already present is kept.
  response.SetStatusCode(status::Unauthorized);
  if (response.Content().empty() && !response.ContentStream()) {
    response.SetContent("<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>");
    response.SetContentType("text/html; charset=utf-8");
  }
}

std::string EncodedContent(const TWebResponse& response) {
  return EncodeText(response.Content(), response.Charset());
}

std::string FoldedHeaderLine(std::string_view name, std::string_view value) {
  std::string line;
  AddFoldedHeader(line, name, value);
  return line;
}

std::string FormatResponseHead(const TWebResponse& response, uint64_t contentLength, bool keepAlive,
                               int keepAliveSeconds) {
  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  AddNumber(head, response.StatusCode());
  head += ' ';
  AppendAsciiHeaderText(head, response.ReasonString());
  head += CRLF;
  AddHeader(head, header::Connection, keepAlive ? "keep-alive" : "close");
  if (keepAlive && keepAliveSeconds >= 0)
    AddNumberHeader(head, "Keep-Alive", "timeout=", keepAliveSeconds);
  if (!response.ContentVersion.empty())
    AddHeader(head, header::ContentVersion, response.ContentVersion);
  if (!response.ContentEncoding.empty())
    AddHeader(head, header::ContentEncoding, response.ContentEncoding);
  // The charset is sent only as part of this header, so without a content type it is left out.
  if (!response.ContentType().empty()) {
    AppendAsciiHeaderText(head, header::ContentType);
    head += ": ";
    AppendAsciiHeaderText(head, response.ContentType());
    if (!response.Charset().empty()) {
      head += "; charset=";
      AppendAsciiHeaderText(head, response.Charset());
    }
    head += CRLF;
  }
  // A 204 has no body, and says no length either.
  if (response.StatusCode() != 204)
    AddNumberHeader(head, header::ContentLength, "", contentLength);
  if (response.Date > 0)
    AddHeader(head, header::Date, FormatHttpDate(response.Date));
  if (response.Expires > 0)
    AddHeader(head, header::Expires, FormatHttpDate(response.Expires));
  for (const TNameValue& entry : response.CustomHeaders())
    if (!entry.Name.empty())
      AddFoldedHeader(head, entry.Name, entry.Value);
  if (!response.Server.empty())
    AddHeader(head, header::Server, response.Server);
  if (!response.Location.empty())
    AddHeader(head, header::Location, response.Location);
  if (response.LastModified > 0)
    AddHeader(head, header::LastModified, FormatHttpDate(response.LastModified));
  if (!response.Realm.empty())
    AddHeader(head, header::WWWAuthenticate, "Basic realm=\"" + response.Realm + "\"");
  // One line per cookie: cookie dates may contain commas, so the values cannot be joined into one
  // list.
  for (const std::string& cookie : response.Cookies)
    AddHeader(head, header::SetCookie, cookie);
  head += CRLF;
  return head;
}

std::string HeadersOnlyAnswer(int statusCode) {
  TWebRequest request{THttpRequest{}};
  TWebResponse response(request, nullptr);
  response.SetStatusCode(statusCode);
  return FormatResponseHead(response, 0);
}

void TResponseWriter::WriteResponse(TWebResponse& response) {
  if (FWritten)
    return;
  // Set before anything is written, so if the output raises an error midway, a later call does not
  // send a second head.
  FWritten = true;
  ApplyRealm(response);
  FWrittenStatus = response.StatusCode();
  // A content stream takes precedence over text content and is sent without charset encoding.
  if (TStream* stream = response.ContentStream()) {
    std::string head = FormatResponseHead(response, stream->Size(), FKeepAlive, FKeepAliveSeconds);
    FWrittenHeadBytes = head.size();
    // The head still announces the full length, while the body count stays 0.
    if (FHeadOnly) {
      FOutput.Write(head);
      return;
    }
    FWrittenBodyBytes = stream->Size();
    FOutput.WriteHeadAndStream(head, *stream);
    return;
  }
  // ASCII is the same in every charset: such a body goes out as it is, without a copy.
  std::string encoded;
  std::string_view body = response.Content();
  if (!IsAscii(body)) {
    encoded = EncodedContent(response);
    // The view needs encoded to outlive this block. The length in the head is taken afterwards, as
    // encoding can change the number of bytes.
    body = encoded;
  }
  std::string block = FormatResponseHead(response, body.size(), FKeepAlive, FKeepAliveSeconds);
  // Must be taken before the body is appended to block, or WrittenBytes would count the body
  // twice.
  FWrittenHeadBytes = block.size();
  if (FHeadOnly) {
    FOutput.Write(block);
    return;
  }
  FWrittenBodyBytes = body.size();
  // Head and a small body leave in one write; a large body is not copied again.
  if (body.size() <= 16384) {
    block += body;
    FOutput.Write(block);
    return;
  }
  FOutput.Write(block);
  FOutput.Write(body);
}

} // namespace hosting
