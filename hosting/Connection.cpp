#include "hosting/Connection.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>

#include "hosting/Metrics.h"
#include "hosting/PendingAnswer.h"
#include "hosting/ServerLog.h"
#include "hosting/WebRequestHandler.h"

namespace hosting {

namespace {

int StatusOfVerdict(TReadResult result) {
  switch (result) {
  case TReadResult::BadRequest:
    return status::BadRequest;
  case TReadResult::LengthRequired:
    return status::LengthRequired;
  case TReadResult::ExpectationFailed:
    return status::ExpectationFailed;
  case TReadResult::EntityTooLarge:
    return status::EntityTooLarge;
  default:
    return 0;
  }
}

// What was answered, for the logs; Status 0: nothing.
struct TAnswered {
  int Status = 0;
  uint64_t BodyBytes = 0;
  uint64_t Bytes = 0; // head and body
  bool Unlogged = false;
  std::string ErrorMessage;
};

// Reads and checks the request; answers what the server answers on its own.
// Returns false when the connection is to be closed without dispatch.
bool ReadAndCheck(IConnectionStream& stream, TRequestReader& reader,
                  std::chrono::milliseconds timeout, bool& surplus, TAnswered& answered) {
  // One per thread, as a thread serves one connection at a time; not zeroed, so an
  // idle connection holds only the pages its bytes reached.
  thread_local const auto buffer = std::make_unique_for_overwrite<char[]>(16384);
  // With a read time-out, the head must be complete within it from the start, and
  // each piece of a body must follow the one before within it.
  const auto headDeadline = timeout.count() > 0 ? std::chrono::steady_clock::now() + timeout
                                                : std::chrono::steady_clock::time_point();
  const auto bytesInTime = [&] {
    if (timeout.count() <= 0)
      return true;
    auto wait = timeout;
    if (!reader.HeadRead())
      wait = std::chrono::ceil<std::chrono::milliseconds>(headDeadline -
                                                          std::chrono::steady_clock::now());
    return wait.count() > 0 &&
           stream.WaitReadable(static_cast<int>(std::min<int64_t>(wait.count(), INT_MAX)));
  };
  TReadResult result = TReadResult::NeedMore;
  for (;;) {
    switch (result) {
    case TReadResult::NeedMore: {
      if (!bytesInTime())
        return false;
      size_t n = stream.Read(buffer.get(), 16384);
      if (n == 0)
        return false;
      result = reader.Feed(std::string_view(buffer.get(), n));
      break;
    }
    case TReadResult::ProbeBody: {
      size_t n = stream.WaitReadable(reader.ProbeWaitMs()) ? stream.Read(buffer.get(), 16384) : 0;
      result = n == 0 ? reader.InputIdle() : reader.Feed(std::string_view(buffer.get(), n));
      break;
    }
    case TReadResult::SendContinue:
      stream.Write(reader.ContinueText());
      result = reader.ContinueSent();
      break;
    case TReadResult::Complete:
      surplus = reader.HasSurplusInput();
      return true;
    case TReadResult::Close:
      if (!reader.CloseReason().empty())
        LogError("-", reader.CloseReason());
      return false;
    default:
      answered.Status = StatusOfVerdict(result);
      const std::string answer = HeadersOnlyAnswer(answered.Status);
      answered.Bytes = answer.size();
      stream.Write(answer);
      return false;
    }
  }
}

// The error log's message for a 500 answer: the error behind it, else what the
// answer itself says.
std::string ErrorMessageOf(const TWebResponse& response) {
  if (!response.ErrorMessage.empty())
    return response.ErrorMessage;
  if (response.ReasonString() != ReasonPhraseOf(status::InternalServerError))
    return response.ReasonString();
  if (!response.Content().empty() && !response.ContentStream())
    return response.Content().substr(0, 500);
  return response.ReasonString();
}

// Dispatches through the web request handler, then writes whatever is not written yet.
void Answer(IByteOutput& stream, TWebRequest& request, TWebRequestHandler& handler,
            TAnswered& answered, bool keepAlive, int keepAliveSeconds) {
  TResponseWriter writer(stream);
  // A HEAD answer's body would be read as the start of the next answer.
  writer.SetKeepAlive(keepAlive, keepAlive && request.Raw().Method == "HEAD", keepAliveSeconds);
  TWebResponse response(request, &writer);
  // Recorded however the writing ends: an answer cut off by the client still counts.
  struct TRecord {
    const TResponseWriter& Writer;
    const TWebResponse& Response;
    TAnswered& Answered;
    ~TRecord() {
      if (!Writer.Written())
        return;
      Answered.Status = Writer.WrittenStatus();
      Answered.BodyBytes = Writer.WrittenBodyBytes();
      Answered.Bytes = Writer.WrittenBytes();
      Answered.Unlogged = Response.Unlogged;
      if (Answered.Status == status::InternalServerError)
        Answered.ErrorMessage = ErrorMessageOf(Response);
    }
  } record{writer, response, answered};
  std::string failure;
  try {
    TCurrentRequestScope current(request);
    handler.HandleRequest(request, response);
  } catch (const ESocketClosed&) {
    return;
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "Unknown error";
  }
  if (!failure.empty() && !writer.Written()) {
    response.SetStatusCode(status::InternalServerError);
    response.SetReasonString("Internal Server Error");
    response.SetContentStream(nullptr);
    response.ErrorMessage = failure;
    response.SetContent(std::move(failure));
  }
  writer.WriteResponse(response);
}

void Log(const THttpRequest& request, const TAnswered& answered, TLogFile* accessLog,
         std::chrono::steady_clock::time_point start, uint64_t bytesIn) {
  if (answered.Status == 0 || answered.Unlogged)
    return;
  if (ServerMetrics().Enabled())
    ServerMetrics().CountRequest(KindOfPath(request.RawPath), answered.Status,
                                 std::chrono::steady_clock::now() - start, bytesIn, answered.Bytes);
  if (answered.Status == status::InternalServerError)
    LogError(request.RequestLine, answered.ErrorMessage);
  if (!accessLog)
    return;
  const std::string* referer = FindHeader(request, "Referer");
  const std::string* userAgent = FindHeader(request, "User-Agent");
  TAccessRecord record;
  record.RemoteAddr = request.RemoteAddr;
  record.UserName = request.AuthUserName;
  record.RequestLine = request.RequestLine;
  record.Status = answered.Status;
  record.BodyBytes = answered.BodyBytes;
  record.Referer = referer ? std::string_view(*referer) : std::string_view();
  record.UserAgent = userAgent ? std::string_view(*userAgent) : std::string_view();
  thread_local std::string line;
  line.clear();
  AppendAccessLine(line, record, LogTimeNow());
  accessLog->Write(line);
}

} // namespace

void LogRefusedRequest(const THttpRequest& request, int status, TLogFile* accessLog,
                       std::chrono::steady_clock::time_point start, uint64_t bytesIn,
                       uint64_t bytesOut) {
  TAnswered answered;
  answered.Status = status;
  answered.Bytes = bytesOut;
  Log(request, answered, accessLog, start, bytesIn);
}

bool ServeRequest(IByteOutput& output, THttpRequest&& parsed, const TConnectionInfo& info,
                  TWebRequestHandler& handler, TLogFile* accessLog, bool keepAlive,
                  const std::vector<TAddressRange>& trustedProxies,
                  std::chrono::steady_clock::time_point start, uint64_t bytesIn) {
  parsed.RemoteAddr = ClientAddress(info.RemoteAddr, parsed.Headers, trustedProxies);
  parsed.RemotePort = info.RemotePort;
  parsed.LocalPort = info.LocalPort;
  TWebRequest request(std::move(parsed));
  TAnswered answered;
  bool broken = false;
  try {
    Answer(output, request, handler, answered, keepAlive, info.KeepAliveSeconds);
  } catch (...) {
    broken = true;
  }
  Log(request.Raw(), answered, accessLog, start, bytesIn);
  return broken;
}

int StatusOfRefusal(TReadResult result) {
  return StatusOfVerdict(result);
}

bool ServeConnection(IConnectionStream& stream, const TConnectionInfo& info,
                     TWebRequestHandler& handler, const TReaderSettings& settings,
                     TLogFile* accessLog) {
  const auto start = std::chrono::steady_clock::now();
  bool surplus = false;
  TRequestReader reader(settings);
  TAnswered answered;
  try {
    if (!ReadAndCheck(stream, reader, settings.ReadTimeout, surplus, answered)) {
      THttpRequest refused = reader.TakeRequest();
      refused.RemoteAddr = info.RemoteAddr;
      Log(refused, answered, accessLog, start, reader.BytesFed());
      return true;
    }
  } catch (...) {
    // The client has gone or the connection failed: it just closes.
    return true;
  }
  const bool broken = ServeRequest(stream, reader.TakeRequest(), info, handler, accessLog, false,
                                   settings.TrustedProxies, start, reader.BytesFed());
  return surplus || broken;
}

size_t TMemoryConnection::Read(char* buffer, size_t size) {
  size_t n = std::min(size, FInput.size() - FPosition);
  std::memcpy(buffer, FInput.data() + FPosition, n);
  FPosition += n;
  return n;
}

} // namespace hosting
