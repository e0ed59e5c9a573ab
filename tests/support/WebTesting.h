#pragma once
// Whole request/response cycles without sockets: raw request text through the
// real request reader, and a sink that records the exact bytes of the answer.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hosting/RequestReader.h"
#include "hosting/ResponseWriter.h"
#include "hosting/WebRequest.h"
#include "hosting/WebResponse.h"

namespace webtesting {

// Outcome of reading raw bytes as the server would, with nothing more arriving.
struct TReadOutcome {
  hosting::TReadResult Result = hosting::TReadResult::NeedMore;
  hosting::THttpRequest Request;
  int ContinuesSent = 0; // interim "100 Continue" answers the server would have written
};

// Feeds the bytes in pieces of pieceSize (0: all at once), then reports "nothing more".
TReadOutcome ReadRequest(std::string_view raw, size_t pieceSize = 0);

// A request view over raw request text read by the real reader. Raises
// std::runtime_error when the text is not a complete, acceptable request.
hosting::TWebRequest MakeRequest(std::string_view raw, std::string remoteAddr = "127.0.0.1",
                                 uint16_t localPort = 80);

// Records what the server's connection would write, byte for byte.
class TRecordingSink : public hosting::IResponseSink {
public:
  void WriteResponse(hosting::TWebResponse& response) override { FWriter.WriteResponse(response); }
  // What the server writes when the request ends (whatever is not written yet).
  const std::string& Finish(hosting::TWebResponse& response) {
    FWriter.WriteResponse(response);
    return FOutput.Bytes();
  }
  const std::string& Bytes() const { return FOutput.Bytes(); }
  bool Written() const { return FWriter.Written(); }

private:
  hosting::TStringOutput FOutput;
  hosting::TResponseWriter FWriter{FOutput};
};

// An answer read back from wire bytes.
struct TReply {
  std::string StatusLine;
  int StatusCode = 0;
  std::string Reason;
  std::vector<std::pair<std::string, std::string>> Headers; // in wire order, unfolded
  std::string Body;
  std::string Header(std::string_view name) const; // first of that name (any case), or empty
  bool HasHeader(std::string_view name) const;
};

// Parses one answer (a leading "100 Continue" answer is skipped). Raises
// std::runtime_error when the bytes hold no complete head.
TReply ParseReply(std::string_view bytes);

} // namespace webtesting
