/*
 * Carries one HTTP request from a connection's bytes to a written and logged answer.
 * ServeConnection feeds the reader until it gives a verdict: a refusal is answered with headers
 * only, while a complete request goes to ServeRequest, which the connection engine also calls with
 * requests it has read itself. There the handler runs, the writer sends what is not sent yet, and
 * a TAnswered filled from the writer takes the status and byte counts to the log. Given a
 * TAnswerRecord, the access line and the metrics wait in it until the caller knows how many bytes
 * went out.
 */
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
  // Verdicts that have no answer of their own, such as Close, give 0, which Log takes as nothing
  // answered.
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
  // Until the head is read, the wait shrinks with every piece: with a time-out of 5000 ms and 4200
  // ms gone, 800 ms are left, so a client sending byte by byte cannot stretch it. After that each
  // call waits the full time-out anew. Without a time-out it returns at once and leaves the
  // waiting to Read.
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
    // The reader wants to know whether a body follows at all. Silence for ProbeWaitMs and the end
    // of the input both become InputIdle here, whereas under NeedMore either one ends the
    // connection.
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
      // The verdicts left are refusals. BodyBytes stays 0, as the answer is a head alone. If the
      // write raises, ServeConnection returns without a log line.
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
  // A body set as text stands in for the message, cut to its first 500 bytes; a streamed body is
  // not read for it.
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
  // The response holds the writer, so the answer may already be under way when the handler
  // returns; Written() below tells the two cases apart.
  TWebResponse response(request, &writer);
  // Recorded however the writing ends: an answer cut off by the client still counts.
  struct TRecord {
    const TResponseWriter& Writer;
    const TWebResponse& Response;
    TAnswered& Answered;
    // The record is declared after writer and response and so is destroyed before them, while both
    // can still be read. When nothing was written, Status stays 0 and the request gets no log
    // line.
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
    // No one is left to answer, but the record still notes on this return what had gone out
    // before.
    return;
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "Unknown error";
  }
  // Once an answer has begun, its status can no longer change, so the 500 replaces only one that
  // has not started.
  if (!failure.empty() && !writer.Written()) {
    response.SetStatusCode(status::InternalServerError);
    response.SetReasonString("Internal Server Error");
    // A stream the handler had set before it failed must not go out in place of the error text.
    response.SetContentStream(nullptr);
    // Copied here, before the next line moves the text away.
    response.ErrorMessage = failure;
    response.SetContent(std::move(failure));
  }
  writer.WriteResponse(response);
}

// deferred: when given, the access line and the count are left in it (see TAnswerRecord).
void Log(const THttpRequest& request, const TAnswered& answered, TLogFile* accessLog,
         std::chrono::steady_clock::time_point start, uint64_t bytesIn,
         TAnswerRecord* deferred = nullptr) {
  // Unlogged holds back the count and the error line as well as the access line.
  if (answered.Status == 0 || answered.Unlogged)
    return;
  const bool counted = ServerMetrics().Enabled();
  // With a record the count waits for TAnswerRecord::Write, which knows the bytes really sent.
  if (counted && !deferred)
    ServerMetrics().CountRequest(KindOfPath(request.RawPath), answered.Status,
                                 std::chrono::steady_clock::now() - start, bytesIn, answered.Bytes);
  if (answered.Status == status::InternalServerError)
    LogError(request.RequestLine, answered.ErrorMessage);
  if (deferred) {
    // Write measures the bytes sent against these two, so they are set with or without an access
    // log.
    deferred->Bytes = answered.Bytes;
    deferred->BodyBytes = answered.BodyBytes;
  }
  if (!accessLog) {
    // Without an access log the record is kept for the count alone. With metrics off too, Keep is
    // not called and there is nothing to finish.
    if (deferred && counted)
      deferred->Keep(nullptr, {}, 0, true, static_cast<int>(KindOfPath(request.RawPath)),
                     answered.Status, start, bytesIn);
    return;
  }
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
  if (deferred) {
    std::string line;
    // Where the body's byte count starts in the line, so that Write can replace it if the answer
    // is cut short.
    size_t bytesAt = 0;
    AppendAccessLine(line, record, LogTimeNow(), &bytesAt);
    deferred->Keep(accessLog, std::move(line), bytesAt, counted,
                   static_cast<int>(KindOfPath(request.RawPath)), answered.Status, start, bytesIn);
    return;
  }
  // Reused by the thread's later requests, so its memory is mostly there already. The deferred
  // line above cannot share it, as it is moved into the record.
  thread_local std::string line;
  line.clear();
  AppendAccessLine(line, record, LogTimeNow());
  accessLog->Write(line);
}

} // namespace

// A line this record still holds is written first, as if its answer had gone out whole. FLog and
// FCounted are what make a record pending, so taking them out of other leaves it with nothing to
// finish and each answer is logged once.
TAnswerRecord& TAnswerRecord::operator=(TAnswerRecord&& other) noexcept {
  if (this != &other) {
    Finish(Bytes);
    Bytes = other.Bytes;
    BodyBytes = other.BodyBytes;
    FLog = std::exchange(other.FLog, nullptr);
    FLine = std::move(other.FLine);
    FBytesAt = other.FBytesAt;
    FCounted = std::exchange(other.FCounted, false);
    FKind = other.FKind;
    FStatus = other.FStatus;
    FStart = other.FStart;
    FBytesIn = other.FBytesIn;
  }
  return *this;
}

// Overwrites what the record held without finishing it, so it must not be pending when this is
// called.
void TAnswerRecord::Keep(TLogFile* log, std::string line, size_t bytesAt, bool counted, int kind,
                         int status, std::chrono::steady_clock::time_point start,
                         uint64_t bytesIn) {
  FLog = log;
  FLine = std::move(line);
  FBytesAt = bytesAt;
  FCounted = counted;
  FKind = kind;
  FStatus = status;
  FStart = start;
  FBytesIn = bytesIn;
}

// Both marks of a pending record are cleared first, so a second Finish, such as the destructor's
// after the caller's, does nothing.
void TAnswerRecord::Write(uint64_t sent) noexcept {
  TLogFile* log = std::exchange(FLog, nullptr);
  const bool counted = std::exchange(FCounted, false);
  try {
    // A total above the answer's own size is capped, so neither the metrics nor the line can
    // exceed it.
    if (sent > Bytes)
      sent = Bytes;
    if (counted)
      ServerMetrics().CountRequest(static_cast<TRequestKind>(FKind), FStatus,
                                   std::chrono::steady_clock::now() - FStart, FBytesIn, sent);
    if (!log)
      return;
    if (sent < Bytes) {
      // Cut short: the head goes first, so the body got what came after it.
      const uint64_t head = Bytes - BodyBytes;
      // The count runs to the next space, whatever its number of digits; with no space after it,
      // the rest of the line is replaced.
      const size_t end = FLine.find(' ', FBytesAt);
      std::string count;
      // Of 10200 bytes with a body of 10000, the head is 200: after 5200 sent the line says 5000
      // body bytes, after 150 it says 0.
      AppendAccessBytes(count, sent > head ? sent - head : 0);
      FLine.replace(FBytesAt, end - FBytesAt, count);
    }
    log->Write(FLine);
  } catch (...) {
    // Out of memory: the line is lost, the answer is not.
  }
}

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
                  std::chrono::steady_clock::time_point start, uint64_t bytesIn,
                  TAnswerRecord* record) {
  // Settled before the request is built, so the handler and the log see the same client address.
  parsed.RemoteAddr = ClientAddress(info.RemoteAddr, parsed.Headers, trustedProxies);
  parsed.RemotePort = info.RemotePort;
  parsed.LocalPort = info.LocalPort;
  TWebRequest request(std::move(parsed));
  TAnswered answered;
  bool broken = false;
  try {
    Answer(output, request, handler, answered, keepAlive, info.KeepAliveSeconds);
  } catch (...) {
    // What the handler raised has been dealt with in Answer; a failed write ends up here. The
    // answered values were filled in while the exception passed, so the partial answer is still
    // logged below.
    broken = true;
  }
  // parsed has been moved from by now, so the log reads the request back from its new owner.
  Log(request.Raw(), answered, accessLog, start, bytesIn, record);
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
      // The reader gives up what it has parsed so far, so the line may lack parts of the request.
      // The address is the peer's own; proxy headers are not consulted for a refusal. After a
      // silent close Status is 0 and Log writes nothing.
      THttpRequest refused = reader.TakeRequest();
      refused.RemoteAddr = info.RemoteAddr;
      Log(refused, answered, accessLog, start, reader.BytesFed());
      return true;
    }
  } catch (...) {
    // The client has gone or the connection failed: it just closes.
    return true;
  }
  // keepAlive is false because this path serves a single request and the caller then closes.
  const bool broken = ServeRequest(stream, reader.TakeRequest(), info, handler, accessLog, false,
                                   settings.TrustedProxies, start, reader.BytesFed());
  return surplus || broken;
}

// Hands out as much as fits: 20000 bytes read through a 16384-byte buffer come as 16384, then
// 3616, then 0, which stands for the peer's close.
size_t TMemoryConnection::Read(char* buffer, size_t size) {
  size_t n = std::min(size, FInput.size() - FPosition);
  std::memcpy(buffer, FInput.data() + FPosition, n);
  FPosition += n;
  return n;
}

} // namespace hosting
