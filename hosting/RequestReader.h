#pragma once
// The request reader: bytes in, a parsed request or a verdict out. It never
// touches a socket; the connection feeds it what arrives and acts on the result.

#include <chrono>
#include <string>
#include <vector>

#include "hosting/TrustedProxies.h"
#include <cstdint>
#include <string>
#include <string_view>

#include "hosting/HttpRequest.h"

namespace hosting {

enum class TReadResult {
  NeedMore,          // feed more bytes
  ProbeBody,         // no length given: feed bytes that arrive within a moment, or call InputIdle()
  SendContinue,      // write ContinueText(), then call ContinueSent()
  Complete,          // TakeRequest()
  Close,             // close without an answer
  BadRequest,        // 400, headers only, then close
  LengthRequired,    // 411, headers only, then close
  ExpectationFailed, // 417, headers only, then close
  EntityTooLarge,    // 413, headers only, then close
};

struct TReaderSettings {
  size_t MaxLineLength = 16384;
  int MaximumHeaderLineCount = 1024; // a request may carry one line more
  // Largest body taken; a larger one is refused before it is read. 0: no limit.
  uint64_t MaxBody = 0;
  // Longest wait for a whole request head, and for each piece of a body. 0: none.
  std::chrono::milliseconds ReadTimeout{0};
  // "Authorization" schemes besides Basic that reach the handler (compared without regard
  // to case); a request with any other scheme loses its connection.
  std::vector<std::string> AuthSchemes{};
  // Peers allowed to name the client address (see TrustedProxies.h); none: no peer is.
  std::vector<TAddressRange> TrustedProxies{};
  // For a connection that may carry another request: the body's length must be
  // unambiguous (a Transfer-Encoding other than exactly chunked, one beside a
  // Content-Length, or differing Content-Length values get 400), and a request with
  // neither header has no body, so the next request's bytes are never taken for one.
  // Field lines without a colon, with a blank before it or a carriage return inside,
  // a second Host, a malformed chunk size or chunk end, a trailer line that is no field
  // get 400 as well. A few empty lines before a request line are passed over.
  bool StrictFraming = false;
};

class TRequestReader {
public:
  // With StrictFraming, empty lines before a request line passed over, at most.
  static constexpr int MaxEmptyLinesBeforeRequest = 4;
  explicit TRequestReader(TReaderSettings settings = {});
  // Its settings, for the reader of the next request; this one is done with.
  TReaderSettings TakeSettings() && { return std::move(FSettings); }

  // Appends bytes and parses as far as they allow. Once a result other than
  // NeedMore, ProbeBody or SendContinue is returned, further calls return it again.
  TReadResult Feed(std::string_view bytes);
  // In ProbeBody: nothing more arrived, so the request has no body.
  TReadResult InputIdle();
  // In SendContinue: the interim answer has been written.
  TReadResult ContinueSent();
  TReadResult Result() const { return FResult; }
  // In ProbeBody: how long to wait for body bytes. GET and HEAD carry no body
  // anything here reads, so for them only bytes already waiting count; sparing
  // the wait matters, as nearly every request is one of them.
  int ProbeWaitMs() const;
  // Bytes fed beyond the request (the client sent more than one request's worth).
  bool HasSurplusInput() const { return FPosition < FBuffer.size(); }
  // Moves out the bytes fed beyond the request: the start of the next one.
  std::string TakeSurplusInput();
  // Whether any of the request has come; empty lines passed over before it do not count.
  bool Begun() const;
  // Whether the request line and headers are in.
  bool HeadRead() const { return FHeadRead; }
  // Every byte fed so far.
  uint64_t BytesFed() const { return FBytesFed; }
  // Bytes fed beyond the request.
  size_t SurplusSize() const { return FBuffer.size() - FPosition; }

  std::string ContinueText() const;
  // The request read so far (complete after Complete). Moves it out.
  THttpRequest TakeRequest() { return std::move(FRequest); }
  void TakeRequest(THttpRequest& into) { into = std::move(FRequest); }
  const THttpRequest& Request() const { return FRequest; }
  // After Close for a line over the length limit: the error log's line saying so; else empty.
  const std::string& CloseReason() const { return FCloseReason; }

private:
  enum class TStage {
    RequestLine,
    Headers,
    Continue,
    Probe,
    Body,
    ChunkSize,
    ChunkData,
    ChunkEnd,
    Trailers,
    Done
  };

  TReadResult Parse();
  bool NextLine(std::string_view& line); // false: need more (or FResult set to Close)
  TReadResult Finish(TReadResult result);
  void CloseForLongLine();
  void HeadersDone();
  void StartBody();
  void BodyDone();
  bool ParseRequestLine(std::string_view line);
  void AddHeaderLine(std::string_view line);
  void NoteKnownHeader(size_t index);
  // The value of the first header of that kind, or null.
  const std::string* Known(int index) const {
    return index < 0 ? nullptr : &FRequest.Headers[static_cast<size_t>(index)].second;
  }
  std::string_view KnownText(int index) const {
    return index < 0 ? std::string_view() : std::string_view(*Known(index));
  }
  void Consume(size_t count);
  bool DeclaresTooLargeBody() const;
  bool FramingIsStrict() const;
  void AppendBody(std::string_view bytes);

  TReaderSettings FSettings;
  std::string FCloseReason;
  TStage FStage = TStage::RequestLine;
  TReadResult FResult = TReadResult::NeedMore;
  // What is being parsed: the bytes fed, while Feed parses them in place, else FBuffer.
  std::string_view Input() const { return FParsingExternal ? FExternal : FBuffer; }

  std::string FBuffer;
  std::string_view FExternal;
  bool FParsingExternal = false;
  size_t FPosition = 0; // first unparsed byte of Input()
  size_t FScanned = 0;  // bytes after FPosition known to hold no line feed
  int FHeaderLines = 0;
  int FEmptyLines = 0; // passed over before the request line
  uint64_t FBytesFed = 0;
  uint64_t FRemaining = 0;      // body or chunk bytes still to come
  uint64_t FDeclaredLength = 0; // of a body with a length
  bool FHeadRead = false;
  bool FMalformedHead = false; // with strict framing: a field line that is not one
  // Where the first of each header the reader looks at is (-1: none), noted as the head
  // is read: the head is then not searched once for each.
  struct TKnownHeaders {
    int Host = -1, Expect = -1, MethodOverride = -1, TransferEncoding = -1, ContentLength = -1,
        ContentType = -1, Authorization = -1;
    int Hosts = 0;
  } FKnown;
  THttpRequest FRequest;
};

} // namespace hosting
