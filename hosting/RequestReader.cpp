#include "hosting/RequestReader.h"

#include <algorithm>
#include <limits>

#include "hosting/HttpText.h"
#include "hosting/HttpTypes.h"
#include "hosting/UrlCoding.h"

namespace hosting {

// The pointer leads into request.Headers, so adding or removing headers may invalidate it.
const std::string* FindHeader(const THttpRequest& request, std::string_view name) {
  for (const auto& [headerName, value] : request.Headers)
    if (SameText(headerName, name))
      return &value;
  return nullptr;
}

std::string_view FindHeaderText(const THttpRequest& request, std::string_view name) {
  const std::string* value = FindHeader(request, name);
  return value ? std::string_view(*value) : std::string_view();
}

namespace {

// HTTP/1.1 and later must name their host and may ask for a continue.
bool IsHttp11OrLater(std::string_view version) {
  // "HTTP/1.1" is read as 1 and 1; "HTTP/2" has no dot, so its minor number is 0 and it still
  // qualifies. A malformed major number, or a missing slash, counts as older.
  size_t slash = version.find('/');
  if (slash == std::string_view::npos)
    return false;
  std::string_view numbers = version.substr(slash + 1);
  size_t dot = numbers.find('.');
  auto number = [](std::string_view digits) -> long {
    if (digits.empty() || digits.size() > 6)
      return -1;
    long value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9')
        return -1;
      value = value * 10 + (c - '0');
    }
    return value;
  };
  long major = number(numbers.substr(0, dot));
  long minor = dot == std::string_view::npos ? 0 : number(numbers.substr(dot + 1));
  return major > 1 || (major == 1 && minor >= 1);
}

// A decimal length of 0 or more, or -1.
int64_t ContentLengthOf(std::string_view text) {
  text = TrimBlanks(text);
  // Eighteen digits fit into int64_t, so the sum below cannot overflow. A missing header arrives
  // as empty text and gives -1 too.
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

// Value of a media type parameter such as "charset", or empty.
std::string ParameterOf(std::string_view contentType, std::string_view name) {
  size_t pos = contentType.find(';');
  while (pos != std::string_view::npos) {
    // On the last parameter next is npos, and the length computed from it is larger than what
    // remains, which substr cuts to the end of the text.
    size_t next = contentType.find(';', pos + 1);
    std::string_view parameter = TrimBlanks(contentType.substr(pos + 1, next - pos - 1));
    size_t equals = parameter.find('=');
    if (equals != std::string_view::npos &&
        SameText(TrimBlanks(parameter.substr(0, equals)), name)) {
      std::string_view value = TrimBlanks(parameter.substr(equals + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    pos = next;
  }
  return {};
}

} // namespace

TRequestReader::TRequestReader(TReaderSettings settings) : FSettings(settings) {}

TReadResult TRequestReader::Feed(std::string_view bytes) {
  FBytesFed += bytes.size();
  if (FStage == TStage::Done)
    return FResult;
  if (FPosition == FBuffer.size()) {
    FBuffer.clear();
    FPosition = 0;
  } else if (FPosition > 65536) {
    FBuffer.erase(0, FPosition);
    FPosition = 0;
  }
  if (FPosition == FBuffer.size() && (FStage == TStage::Body || FStage == TStage::ChunkData)) {
    // Nothing is pending before them: body bytes go to the body without a stop in the buffer.
    const size_t take = bytes.size() < FRemaining ? bytes.size() : static_cast<size_t>(FRemaining);
    AppendBody(bytes.substr(0, take));
    FRemaining -= take;
    bytes.remove_prefix(take);
  }
  if (!FBuffer.empty() || (FStage == TStage::Probe && !bytes.empty())) {
    FBuffer.append(bytes);
    // A body after the wait for one without a length: its length was required.
    return FStage == TStage::Probe && !bytes.empty() ? Finish(TReadResult::LengthRequired)
                                                     : Parse();
  }
  // Nothing is pending, as at the start of nearly every request: the bytes are parsed
  // where they are, and only what is left of them is kept.
  FExternal = bytes;
  FParsingExternal = true;
  TReadResult result;
  try {
    result = Parse();
    FParsingExternal = false;
    FBuffer.assign(FExternal.substr(FPosition));
  } catch (...) {
    // Out of memory half-way: the bytes are gone with the caller, so the request is too.
    FParsingExternal = false;
    FExternal = {};
    FPosition = 0;
    FBuffer.clear();
    Finish(TReadResult::Close);
    throw;
  }
  FPosition = 0;
  FExternal = {};
  return result;
}

bool TRequestReader::Begun() const {
  return FStage != TStage::RequestLine || FPosition < Input().size();
}

// The method is the one after any override. The wait gives a body without a length a moment to
// show itself before the request is taken to have none.
int TRequestReader::ProbeWaitMs() const {
  return FRequest.Method == "GET" || FRequest.Method == "HEAD" ? 0 : 1;
}

TReadResult TRequestReader::InputIdle() {
  if (FStage != TStage::Probe)
    return FResult;
  // Silence means there is no body: the request is finished with HasBody still false.
  BodyDone();
  return FResult;
}

TReadResult TRequestReader::ContinueSent() {
  if (FStage != TStage::Continue)
    return FResult;
  // Parsing stops on a partial line by returning the last result, which must no
  // longer ask for the interim answer.
  FResult = TReadResult::NeedMore;
  StartBody();
  // StartBody may already have refused the request. If not, Parse must run even without new input,
  // since a length of 0 completes here and bytes may have been buffered during the wait.
  return FStage == TStage::Done ? FResult : Parse();
}

std::string TRequestReader::ContinueText() const {
  // The version is the client's own text, so control characters in it are blanked before it goes
  // into a status line.
  return AsciiHeaderText(FRequest.Version) + " 100 Continue\r\n\r\n";
}

TReadResult TRequestReader::Finish(TReadResult result) {
  FStage = TStage::Done;
  FResult = result;
  return result;
}

void TRequestReader::Consume(size_t count) {
  FPosition += count;
  // FScanned is relative to FPosition and would skip unread bytes if it were kept.
  FScanned = 0;
}

bool TRequestReader::NextLine(std::string_view& line) {
  size_t from = FPosition + FScanned;
  const std::string_view input = Input();
  size_t feed = input.find('\n', from);
  if (feed == std::string::npos) {
    FScanned = input.size() - FPosition;
    // One byte more than the limit may be the carriage return of a full-length line.
    if (FScanned > FSettings.MaxLineLength + 1)
      CloseForLongLine();
    return false;
  }
  line = input.substr(FPosition, feed - FPosition);
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  Consume(feed + 1 - FPosition);
  if (line.size() > FSettings.MaxLineLength) {
    CloseForLongLine();
    return false;
  }
  return true;
}

void TRequestReader::CloseForLongLine() {
  // The client only sees the connection close, so the log is where the cause shows.
  const char* what = FStage == TStage::RequestLine ? "Request line"
                     : FStage == TStage::Headers || FStage == TStage::Trailers
                         ? "A header line"
                         : "A chunk size line";
  FCloseReason = std::string(what) + " longer than the limit of " +
                 std::to_string(FSettings.MaxLineLength) +
                 " bytes; connection closed without an answer";
  Finish(TReadResult::Close);
}

TReadResult TRequestReader::Parse() {
  std::string_view line;
  while (FStage != TStage::Done) {
    size_t pending = Input().size() - FPosition;
    switch (FStage) {
    case TStage::RequestLine:
      if (!NextLine(line))
        return FResult;
      // On a kept connection a client may end a body with one line end too many, which then
      // comes before the next request line: a few are passed over.
      if (line.empty() && FSettings.StrictFraming && ++FEmptyLines <= MaxEmptyLinesBeforeRequest)
        break;
      if (!ParseRequestLine(line))
        return Finish(TReadResult::Close);
      FStage = TStage::Headers;
      break;
    case TStage::Headers:
      if (!NextLine(line))
        return FResult;
      if (line.empty()) {
        HeadersDone();
        break;
      }
      if (++FHeaderLines > FSettings.MaximumHeaderLineCount + 1)
        return Finish(TReadResult::Close);
      AddHeaderLine(line);
      break;
    case TStage::Continue:
      return FResult = TReadResult::SendContinue;
    case TStage::Probe:
      if (pending > 0)
        return Finish(TReadResult::LengthRequired);
      return FResult = TReadResult::ProbeBody;
    case TStage::Body:
    case TStage::ChunkData: {
      size_t take = pending < FRemaining ? pending : static_cast<size_t>(FRemaining);
      AppendBody(Input().substr(FPosition, take));
      Consume(take);
      FRemaining -= take;
      if (FRemaining > 0)
        return FResult = TReadResult::NeedMore;
      if (FStage == TStage::Body)
        BodyDone();
      else
        FStage = TStage::ChunkEnd;
      break;
    }
    case TStage::ChunkSize: {
      if (!NextLine(line))
        return FResult;
      const size_t semicolon = line.find(';');
      std::string_view digits = line.substr(0, semicolon);
      // Strictly, blanks may stand only between the size and an extension: a size another
      // parser reads differently would split the body elsewhere.
      if (!FSettings.StrictFraming)
        digits = TrimBlanks(digits);
      else if (semicolon != std::string_view::npos)
        while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t'))
          digits.remove_suffix(1);
      const TReadResult malformed =
          FSettings.StrictFraming ? TReadResult::BadRequest : TReadResult::Close;
      if (digits.empty())
        return Finish(malformed);
      uint64_t size = 0;
      for (char c : digits) {
        int digit = HexDigitValue(c);
        if (digit < 0 || size > (std::numeric_limits<uint64_t>::max() >> 4))
          return Finish(malformed);
        size = size * 16 + static_cast<uint64_t>(digit);
      }
      if (FSettings.MaxBody > 0 && size > FSettings.MaxBody - FRequest.Body.size())
        return Finish(TReadResult::EntityTooLarge);
      FRemaining = size;
      FStage = size == 0 ? TStage::Trailers : TStage::ChunkData;
      break;
    }
    case TStage::ChunkEnd:
      if (!NextLine(line))
        return FResult;
      // Chunk data ends with its line end; bytes before it mean the sizes do not match.
      if (FSettings.StrictFraming && !line.empty())
        return Finish(TReadResult::BadRequest);
      FStage = TStage::ChunkSize;
      break;
    case TStage::Trailers:
      if (!NextLine(line))
        return FResult;
      if (line.empty())
        BodyDone();
      // A line that is no field, such as a request line, ends the trailers for a parser
      // that stops at the last chunk: the next request would start elsewhere for it.
      else if (FSettings.StrictFraming && line[0] != ' ' && line[0] != '\t' &&
               line.find(':') == std::string_view::npos)
        return Finish(TReadResult::BadRequest);
      break;
    case TStage::Done:
      break;
    }
  }
  return FResult;
}

bool TRequestReader::ParseRequestLine(std::string_view bytes) {
  std::string line = BytesToText(bytes);
  // The version is split off at the last blank and the method at the first, so blanks inside the
  // target stay in it: "GET /a b HTTP/1.1" has the target "/a b".
  size_t lastBlank = line.rfind(' ');
  if (lastBlank == std::string::npos)
    return false;
  FRequest.Version = line.substr(lastBlank + 1);
  std::string_view front = std::string_view(line).substr(0, lastBlank);
  size_t firstBlank = front.find(' ');
  FRequest.Method = AsciiUpper(front.substr(0, firstBlank));
  if (firstBlank != std::string_view::npos)
    FRequest.Target = std::string(front.substr(firstBlank + 1));
  // Must come last, because front is a view into line.
  FRequest.RequestLine = std::move(line);
  return true;
}

void TRequestReader::AddHeaderLine(std::string_view bytes) {
  if (FSettings.StrictFraming && bytes.find('\r') != std::string_view::npos)
    FMalformedHead = true;
  // Bytes that are no UTF-8 are read as ISO-8859-1 first; the usual line is read in place.
  std::string converted;
  std::string_view line = bytes;
  if (!IsValidUtf8(bytes)) {
    converted = Latin1ToUtf8(bytes);
    line = converted;
  }
  if ((line[0] == ' ' || line[0] == '\t')) {
    if (FRequest.Headers.empty())
      return;
    std::string_view more = TrimBlanks(line);
    std::string& value = FRequest.Headers.back().second;
    if (!more.empty())
      value += (value.empty() ? "" : " ") + std::string(more);
    return;
  }
  size_t colon = line.find(':');
  if (FSettings.StrictFraming) {
    // A line another parser could read as some other field, or as none: no colon, no
    // name, a blank before the colon.
    const bool malformed = colon == std::string::npos || colon == 0 || line[colon - 1] == ' ' ||
                           line[colon - 1] == '\t';
    FMalformedHead = FMalformedHead || malformed;
  }
  if (colon == std::string::npos)
    return;
  if (FRequest.Headers.empty())
    FRequest.Headers.reserve(8);
  FRequest.Headers.emplace_back(std::string(TrimBlanks(line.substr(0, colon))),
                                std::string(TrimBlanks(line.substr(colon + 1))));
  NoteKnownHeader(FRequest.Headers.size() - 1);
}

void TRequestReader::NoteKnownHeader(size_t index) {
  using TSlot = int TKnownHeaders::*;
  static constexpr std::pair<std::string_view, TSlot> Kinds[] = {
      {header::Host, &TKnownHeaders::Host},
      {header::Expect, &TKnownHeaders::Expect},
      {header::MethodOverride, &TKnownHeaders::MethodOverride},
      {header::TransferEncoding, &TKnownHeaders::TransferEncoding},
      {header::ContentLength, &TKnownHeaders::ContentLength},
      {header::ContentType, &TKnownHeaders::ContentType},
      {header::Authorization, &TKnownHeaders::Authorization},
  };
  const std::string& name = FRequest.Headers[index].first;
  for (const auto& [kind, slot] : Kinds) {
    if (!SameText(name, kind))
      continue;
    if (FKnown.*slot < 0)
      FKnown.*slot = static_cast<int>(index);
    if (slot == &TKnownHeaders::Host)
      ++FKnown.Hosts;
    return;
  }
}

void TRequestReader::HeadersDone() {
  FHeadRead = true;
  if (FSettings.StrictFraming && (FMalformedHead || FKnown.Hosts > 1)) {
    Finish(TReadResult::BadRequest);
    return;
  }
  const std::string* overrideMethod = Known(FKnown.MethodOverride);
  if (overrideMethod && !overrideMethod->empty())
    FRequest.Method = AsciiUpper(*overrideMethod);

  TTargetParts parts = SplitTarget(FRequest.Target);
  FRequest.RawPath = std::move(parts.RawPath);
  FRequest.Query = std::move(parts.Query);
  FRequest.Path = std::move(parts.Path);
  const std::string* host = Known(FKnown.Host);
  FRequest.HostText = host && !host->empty() ? *host : std::move(parts.UrlHost);

  if (IsHttp11OrLater(FRequest.Version)) {
    if (!host || host->empty()) {
      Finish(TReadResult::BadRequest);
      return;
    }
    const std::string* expect = Known(FKnown.Expect);
    if (expect && FPosition == Input().size()) {
      // A body that would be refused is not asked for.
      if (SameText(*expect, "100-continue") && DeclaresTooLargeBody())
        Finish(TReadResult::EntityTooLarge);
      else if (SameText(*expect, "100-continue"))
        FStage = TStage::Continue;
      else
        Finish(TReadResult::ExpectationFailed);
      return;
    }
  }
  StartBody();
}

std::string TRequestReader::TakeSurplusInput() {
  std::string surplus = FBuffer.substr(FPosition);
  FBuffer.clear();
  FPosition = FScanned = 0;
  return surplus;
}

// Whether the framing headers leave no doubt about where the body ends.
bool TRequestReader::FramingIsStrict() const {
  int codings = 0;
  const std::string* length = nullptr;
  for (const auto& [name, value] : FRequest.Headers) {
    if (SameText(name, header::TransferEncoding)) {
      if (++codings > 1 || !SameText(value, "chunked"))
        return false;
    } else if (SameText(name, header::ContentLength)) {
      if (length && *length != value)
        return false;
      length = &value;
    }
  }
  return !(codings > 0 && length) && (!length || ContentLengthOf(*length) >= 0);
}

void TRequestReader::StartBody() {
  if (FSettings.StrictFraming) {
    if (!FramingIsStrict()) {
      Finish(TReadResult::BadRequest);
      return;
    }
    if (FKnown.TransferEncoding < 0 && FKnown.ContentLength < 0) {
      BodyDone();
      return;
    }
  }
  const std::string_view coding = KnownText(FKnown.TransferEncoding);
  if (coding.empty() || SameText(coding, "identity")) {
    int64_t length = ContentLengthOf(KnownText(FKnown.ContentLength));
    if (length < 0) {
      if (FPosition < Input().size())
        Finish(TReadResult::LengthRequired);
      else
        FStage = TStage::Probe;
      return;
    }
    if (FSettings.MaxBody > 0 && static_cast<uint64_t>(length) > FSettings.MaxBody) {
      Finish(TReadResult::EntityTooLarge);
      return;
    }
    FRequest.HasBody = true;
    FRemaining = FDeclaredLength = static_cast<uint64_t>(length);
    FStage = TStage::Body;
    return;
  }
  if (ContainsText(coding, "chunked")) {
    FRequest.HasBody = true;
    FStage = TStage::ChunkSize;
    return;
  }
  Finish(TReadResult::BadRequest);
}

bool TRequestReader::DeclaresTooLargeBody() const {
  if (FSettings.MaxBody == 0)
    return false;
  const std::string_view coding = KnownText(FKnown.TransferEncoding);
  if (!coding.empty() && !SameText(coding, "identity"))
    return false;
  const int64_t length = ContentLengthOf(KnownText(FKnown.ContentLength));
  return length > 0 && static_cast<uint64_t>(length) > FSettings.MaxBody;
}

void TRequestReader::AppendBody(std::string_view bytes) {
  std::string& body = FRequest.Body;
  const size_t needed = body.size() + bytes.size();
  if (needed > body.capacity() && FDeclaredLength > body.capacity()) {
    // The body is kept in one block of its declared length, so it is never copied
    // on the way. A client may declare more than it sends; the whole length is set
    // aside only once a good part of the body has arrived.
    constexpr size_t TrustedPart = 1 << 20;
    const size_t declared = static_cast<size_t>(FDeclaredLength);
    // With 10 MiB declared and 16 KiB pieces, room grows by doubling at first; when 512 KiB are
    // full, twice that reaches 1 MiB and the full 10 MiB are reserved.
    if (needed >= TrustedPart || declared <= TrustedPart || 2 * body.capacity() >= TrustedPart)
      body.reserve(declared);
    else
      body.reserve(std::min(declared, std::max(needed, 2 * body.capacity())));
  }
  body.append(bytes);
}

void TRequestReader::BodyDone() {
  const std::string_view contentType = KnownText(FKnown.ContentType);
  std::string_view mediaType = TrimBlanks(contentType.substr(0, contentType.find(';')));
  if (FRequest.HasBody && SameText(mediaType, "application/x-www-form-urlencoded")) {
    std::string charset = ParameterOf(contentType, "charset");
    bool utf8 = SameText(charset, "utf-8") || SameText(charset, "utf8");
    // Converted only when that changes it: the text is usually ASCII.
    std::string& body = FRequest.Body;
    if (utf8 ? !IsValidUtf8(body) : std::ranges::any_of(body, [](char c) { return c & 0x80; }))
      body = utf8 ? Utf8Sanitized(body) : Latin1ToUtf8(body);
    FRequest.IsFormBody = true;
  }

  std::string_view authorization = TrimBlanks(KnownText(FKnown.Authorization));
  if (!authorization.empty()) {
    size_t blank = authorization.find_first_of(" \t");
    const std::string_view scheme = authorization.substr(0, blank);
    if (!SameText(scheme, "Basic")) {
      // A scheme the handler takes leaves the credentials in the header for it.
      const bool taken = std::ranges::any_of(
          FSettings.AuthSchemes, [&](const std::string& name) { return SameText(name, scheme); });
      Finish(taken ? TReadResult::Complete : TReadResult::Close);
      return;
    }
    std::string credentials =
        blank == std::string_view::npos ? std::string() : DecodeBase64(authorization.substr(blank));
    size_t colon = credentials.find(':');
    FRequest.AuthUserName = BytesToText(credentials.substr(0, colon));
    if (colon != std::string::npos)
      FRequest.AuthPassword = BytesToText(credentials.substr(colon + 1));
  }
  Finish(TReadResult::Complete);
}

} // namespace hosting
