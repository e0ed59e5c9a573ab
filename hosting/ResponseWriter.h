#pragma once
// The wire form of a response: pure formatting of the head and body, and the
// writer that puts them on an output once per response.

#include <cstdint>
#include <string>
#include <string_view>

#include "hosting/Stream.h"
#include "hosting/WebResponse.h"

namespace hosting {

// Where a response's bytes go. Write raises ESocketClosed when the peer has gone.
class IByteOutput {
public:
  virtual ~IByteOutput() = default;
  virtual void Write(std::string_view bytes) = 0;
  // Writes the stream whole, from its start.
  virtual void WriteStream(TStream& stream);
  // A head, then the stream: a socket lets them leave together.
  virtual void WriteHeadAndStream(std::string_view head, TStream& stream) {
    Write(head);
    WriteStream(stream);
  }
};

class TStringOutput : public IByteOutput {
public:
  void Write(std::string_view bytes) override { FBytes.append(bytes); }
  const std::string& Bytes() const { return FBytes; }

private:
  std::string FBytes;
};

// With Realm set: status 401 and, without a body, the short 401 page.
void ApplyRealm(TWebResponse& response);
// The body text in the response charset ("?" for what it cannot hold).
std::string EncodedContent(const TWebResponse& response);
// "name: value" with a value over 78 characters folded at a blank, tab or comma.
std::string FoldedHeaderLine(std::string_view name, std::string_view value);
// Status line, headers in wire order, cookies and the empty line. keepAlive: the
// connection stays open after this answer ("Connection: keep-alive", and with
// keepAliveSeconds 0 or more "Keep-Alive: timeout=" that many seconds).
std::string FormatResponseHead(const TWebResponse& response, uint64_t contentLength,
                               bool keepAlive = false, int keepAliveSeconds = -1);
// The complete answer the server gives on its own (400, 411, 417): headers only.
std::string HeadersOnlyAnswer(int statusCode);

// Writes a response's head and body once, whatever the number of calls; the
// connection's sink for SendResponse and for the end of the request.
class TResponseWriter : public IResponseSink {
public:
  explicit TResponseWriter(IByteOutput& output) : FOutput(output) {}
  void WriteResponse(TWebResponse& response) override;
  // The connection stays open after this answer. headOnly: an answer to HEAD, whose
  // body must not follow on a connection that carries more answers.
  // keepAliveSeconds: the idle time-out announced, -1 none.
  void SetKeepAlive(bool keepAlive, bool headOnly, int keepAliveSeconds = -1) {
    FKeepAlive = keepAlive;
    FHeadOnly = headOnly;
    FKeepAliveSeconds = keepAliveSeconds;
  }
  bool Written() const { return FWritten; }
  // What went out, once Written: the status and the number of body bytes.
  int WrittenStatus() const { return FWrittenStatus; }
  uint64_t WrittenBodyBytes() const { return FWrittenBodyBytes; }
  // Head and body.
  uint64_t WrittenBytes() const { return FWrittenHeadBytes + FWrittenBodyBytes; }

private:
  IByteOutput& FOutput;
  bool FWritten = false;
  bool FKeepAlive = false;
  bool FHeadOnly = false;
  int FKeepAliveSeconds = -1;
  int FWrittenStatus = 0;
  uint64_t FWrittenBodyBytes = 0;
  uint64_t FWrittenHeadBytes = 0;
};

} // namespace hosting
