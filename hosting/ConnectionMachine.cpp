#include "hosting/ConnectionMachine.h"

#include <algorithm>

#include "hosting/HttpText.h"
#include "hosting/HttpTypes.h"
#include "hosting/ResponseWriter.h"
#include "hosting/ServerLog.h"

namespace hosting {

namespace {

// Whether the comma-separated list holds token (any case).
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (SameText(TrimBlanks(list.substr(0, comma)), token))
      return true;
    if (comma == std::string_view::npos)
      break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// HTTP/1.1, or a later minor version, which a server handles as 1.1 (RFC 9110 section 2.5).
bool IsLaterHttp1(std::string_view version) {
  constexpr std::string_view Prefix = "HTTP/1.";
  if (version.size() <= Prefix.size() || version.size() > Prefix.size() + 6 ||
      !version.starts_with(Prefix))
    return false;
  bool nonZero = false;
  for (const char c : version.substr(Prefix.size())) {
    if (c < '0' || c > '9')
      return false;
    nonZero = nonZero || c != '0';
  }
  return nonZero;
}

} // namespace

TConnectionMachine::TConnectionMachine(const TConnectionSettings& settings, TConnectionInfo info,
                                       TClock::time_point now)
    : FSettings(settings), FInfo(std::move(info)) {
  // Whole seconds, rounded down: a client that gives the connection up a little early
  // loses nothing.
  if (FSettings.KeepAlive)
    FInfo.KeepAliveSeconds = static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(FSettings.KeepAliveTimeout).count());
  StartReading(now);
}

void TConnectionMachine::StartReading(TClock::time_point now) {
  // The settings' lists (schemes, proxies) move from one request's reader to the next.
  if (FReader) {
    TReaderSettings settings = std::move(*FReader).TakeSettings();
    FReader.emplace(std::move(settings));
  } else {
    FReader.emplace(FSettings.Reader);
  }
  FStep = TConnectionStep::Read;
  FRequestBegun = false;
  FProbing = false;
  FKeepAlive = false;
  // The first request's head is timed from the connection's start, as a client that
  // connects and says nothing holds a connection just the same.
  FHeadDeadline = FSettings.Reader.ReadTimeout.count() > 0 && FRequests == 0
                      ? now + FSettings.Reader.ReadTimeout
                      : TClock::time_point::max();
  FRateStart = now;
  FRateBytes = 0;
  ArmReadDeadline(now);
}

void TConnectionMachine::ArmReadDeadline(TClock::time_point now) {
  if (FProbing) {
    FDeadline = now + std::chrono::milliseconds(FReader->ProbeWaitMs());
    return;
  }
  const auto readTimeout = FSettings.Reader.ReadTimeout;
  if (!FRequestBegun) {
    FDeadline = FHeadDeadline;
    if (FSettings.KeepAlive)
      FDeadline = std::min(FDeadline, now + FSettings.KeepAliveTimeout);
  } else if (!FReader->HeadRead()) {
    FDeadline = FHeadDeadline;
  } else {
    FDeadline = readTimeout.count() > 0 ? now + readTimeout : TClock::time_point::max();
  }
  // A keep-alive connection waiting for its next request is not held to the rate; the
  // first request is, from the connection's start.
  if (FSettings.MinRate > 0 && (FRequestBegun || FRequests == 0))
    FDeadline = std::min(FDeadline, RateDeadline());
}

TClock::time_point TConnectionMachine::RateDeadline() const {
  // The moment the bytes so far fall below the rate, never before the grace is over.
  const auto earned = std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(
      static_cast<double>(FRateBytes) / static_cast<double>(FSettings.MinRate)));
  return FRateStart + std::max<TClock::duration>(FSettings.MinRateGrace, earned);
}

void TConnectionMachine::Received(std::string_view bytes, TClock::time_point now) {
  if (FStep != TConnectionStep::Read || bytes.empty())
    return;
  const TReadResult result = FReader->Feed(bytes);
  // Empty lines passed over before a request line leave the connection idle.
  if (!FRequestBegun && FReader->Begun()) {
    FRequestBegun = true;
    FRequestStart = now;
    if (FRequests > 0 && FSettings.Reader.ReadTimeout.count() > 0)
      FHeadDeadline = now + FSettings.Reader.ReadTimeout;
    if (FRequests > 0)
      FRateStart = now;
  }
  FRateBytes += bytes.size();
  Advance(result);
  if (FStep == TConnectionStep::Read)
    ArmReadDeadline(now);
}

void TConnectionMachine::Advance(TReadResult result) {
  for (;;) {
    switch (result) {
    case TReadResult::NeedMore:
      FProbing = false;
      FStep = TConnectionStep::Read;
      return;
    case TReadResult::ProbeBody:
      FProbing = true;
      FStep = TConnectionStep::Read;
      return;
    case TReadResult::SendContinue:
      FOutput += FReader->ContinueText();
      result = FReader->ContinueSent();
      continue;
    case TReadResult::Complete:
      FProbing = false;
      FStep = TConnectionStep::Dispatch;
      return;
    default:
      Refuse(result);
      return;
    }
  }
}

void TConnectionMachine::Refuse(TReadResult verdict) {
  FProbing = false;
  const int status = StatusOfRefusal(verdict);
  FCloseAfter = FLingerAfter = true;
  if (status == 0) {
    if (!FReader->CloseReason().empty())
      LogError("-", FReader->CloseReason());
    FStep = FPeerClosed ? TConnectionStep::Close : TConnectionStep::Linger;
    return;
  }
  const std::string answer = HeadersOnlyAnswer(status);
  FOutput += answer;
  THttpRequest refused = FReader->TakeRequest();
  refused.RemoteAddr = FInfo.RemoteAddr;
  LogRefusedRequest(refused, status, FSettings.AccessLog, FRequestStart,
                    FReader->BytesFed() - FReader->SurplusSize(), answer.size());
  FStep = TConnectionStep::Write;
}

void TConnectionMachine::Drained() {
  // Only bytes already waiting count as a body for these methods.
  if (FStep == TConnectionStep::Read && FProbing && FReader->ProbeWaitMs() == 0)
    Advance(FReader->InputIdle());
}

void TConnectionMachine::PeerClosed() {
  FPeerClosed = true;
  if (FStep != TConnectionStep::Read)
    return;
  if (FProbing)
    Advance(FReader->InputIdle());
  else
    FStep = TConnectionStep::Close;
}

void TConnectionMachine::TimedOut() {
  if (FStep != TConnectionStep::Read)
    return;
  if (FProbing) {
    Advance(FReader->InputIdle());
    return;
  }
  FStep = FRequestBegun ? TConnectionStep::Linger : TConnectionStep::Close;
}

bool TConnectionMachine::ClientWantsKeepAlive(const THttpRequest& request) const {
  bool close = false, keepAlive = false;
  for (const auto& [name, value] : request.Headers)
    if (SameText(name, "Connection")) {
      close = close || HasToken(value, "close");
      keepAlive = keepAlive || HasToken(value, "keep-alive");
    }
  if (close)
    return false;
  if (IsLaterHttp1(request.Version))
    return true;
  // An HTTP/1.0 client that sends a transfer coding may not mean what a later version
  // does by it, so nothing after that body is trusted to be a request.
  return request.Version == "HTTP/1.0" && keepAlive &&
         !FindHeader(request, header::TransferEncoding);
}

THttpRequest TConnectionMachine::TakeRequest() {
  THttpRequest request;
  TakeRequest(request);
  return request;
}

void TConnectionMachine::TakeRequest(THttpRequest& into) {
  FReader->TakeRequest(into);
  ++FRequests;
  FRequestBytes = FReader->BytesFed() - FReader->SurplusSize();
  FKeepAlive = FSettings.KeepAlive && !FStopping && !FPeerClosed &&
               FRequests < FSettings.MaxRequests && ClientWantsKeepAlive(into);
  FLingerAfter = FReader->HasSurplusInput();
}

void TConnectionMachine::Answered(bool broken) {
  if (FStep != TConnectionStep::Dispatch)
    return;
  FStep = TConnectionStep::Write;
  if (broken) {
    FKeepAlive = false;
    FLingerAfter = true;
  }
  FCloseAfter = !FKeepAlive;
}

void TConnectionMachine::Unavailable() {
  FOutput += HeadersOnlyAnswer(503);
  FStep = TConnectionStep::Write;
  FKeepAlive = false;
  FCloseAfter = FLingerAfter = true;
}

void TConnectionMachine::Sent(TClock::time_point now) {
  if (FStep != TConnectionStep::Write)
    return;
  if (FCloseAfter || FStopping || FPeerClosed) {
    FStep = FLingerAfter ? TConnectionStep::Linger : TConnectionStep::Close;
    return;
  }
  // The next request may already be here, sent behind the last one.
  std::string pipelined = FReader->TakeSurplusInput();
  StartReading(now);
  Received(pipelined, now);
}

void TConnectionMachine::Stop() {
  FStopping = true;
  // A request whose head is not all in has not begun to be served, and its client may
  // send the rest slowly or never: it would hold the stop for the whole drain time.
  if (Idle() || (FStep == TConnectionStep::Read && !FProbing && !FReader->HeadRead()))
    FStep = TConnectionStep::Close;
}

bool TConnectionMachine::Idle() const {
  return FStep == TConnectionStep::Read && !FRequestBegun && FOutput.empty();
}

} // namespace hosting
