#pragma once
// One connection's protocol, apart from its I/O: what has arrived, what is to be read,
// dispatched, written, or whether the connection is to close. The engine moves bytes
// and time; this decides. Knows nothing of sockets, so tests drive it with strings,
// and any transport (plain TCP now) runs under it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hosting/Connection.h"
#include "hosting/RequestReader.h"

namespace hosting {

class TLogFile;

using TClock = std::chrono::steady_clock;

struct TConnectionSettings {
  TReaderSettings Reader;
  // HTTP/1.1 connections stay open for further requests as the client wishes; off:
  // every answer closes its connection.
  bool KeepAlive = false;
  // How long an open connection may wait for its next request.
  std::chrono::milliseconds KeepAliveTimeout{5000};
  // Requests one connection carries at most; the last answer closes it.
  size_t MaxRequests = 1000;
  TLogFile* AccessLog = nullptr; // refused requests are logged here
  // Bytes a second a request (head and body together) must average once MinRateGrace
  // has passed since its first byte (the first request: since the connection opened);
  // below it the connection is closed. 0: no minimum.
  uint64_t MinRate = 0;
  std::chrono::milliseconds MinRateGrace{10000};
};

enum class TConnectionStep {
  Read,     // wait for bytes until Deadline(); then Received(), PeerClosed() or TimedOut()
  Dispatch, // hand TakeRequest() to the web request handler; then Answered()
  Write,    // send the output; then Sent()
  Close,    // close now
  Linger,   // the client may still be sending: shut the write side, read away, close
};

class TConnectionMachine {
public:
  TConnectionMachine(const TConnectionSettings& settings, TConnectionInfo info,
                     TClock::time_point now);

  TConnectionStep Step() const { return FStep; }
  // Until when the engine waits in Read; max: no limit.
  TClock::time_point Deadline() const { return FDeadline; }
  const TConnectionInfo& Info() const { return FInfo; }

  // Bytes that arrived.
  void Received(std::string_view bytes, TClock::time_point now);
  // Everything the client had sent has been read (the read would block).
  void Drained();
  // The client closed its side.
  void PeerClosed();
  // The deadline passed.
  void TimedOut();

  // In Dispatch: the request, once. Its answer says whether the connection stays open.
  THttpRequest TakeRequest();
  void TakeRequest(THttpRequest& into); // the same, into a request already made
  bool AnswerKeepsAlive() const { return FKeepAlive; }
  // Of the request taken last: when its first byte came, and how many bytes it had.
  TClock::time_point RequestStart() const { return FRequestStart; }
  uint64_t RequestBytes() const { return FRequestBytes; }
  // The answer is in the engine's output (broken: the handler's writing failed).
  void Answered(bool broken);
  // No worker could take the request: 503, then close.
  void Unavailable();
  // Bytes the engine is to write before anything else; taken once.
  std::string TakeOutput() { return std::move(FOutput); }
  bool HasOutput() const { return !FOutput.empty(); }
  // In Write: everything is out.
  void Sent(TClock::time_point now);
  // In Write: the connection ends once the output is out.
  bool EndsAfterWrite() const {
    return FStep == TConnectionStep::Write && (FCloseAfter || FStopping || FPeerClosed);
  }

  // A graceful stop: closes at once when no request is in flight or its head is not all
  // in, else after its answer.
  void Stop();
  // No request is in flight: none of its bytes read, none dispatched or written.
  bool Idle() const;
  // Requests dispatched on this connection so far.
  size_t Requests() const { return FRequests; }

private:
  void Advance(TReadResult result);
  void StartReading(TClock::time_point now);
  void Refuse(TReadResult verdict);
  void ArmReadDeadline(TClock::time_point now);
  TClock::time_point RateDeadline() const;
  bool ClientWantsKeepAlive(const THttpRequest& request) const;

  const TConnectionSettings& FSettings;
  TConnectionInfo FInfo;
  std::optional<TRequestReader> FReader;
  TConnectionStep FStep = TConnectionStep::Read;
  TClock::time_point FDeadline = TClock::time_point::max();
  TClock::time_point FHeadDeadline = TClock::time_point::max();
  TClock::time_point FRateStart{}; // when the request's rate is counted from
  uint64_t FRateBytes = 0;         // of the current request so far
  std::string FOutput;
  size_t FRequests = 0;
  TClock::time_point FRequestStart{};
  uint64_t FRequestBytes = 0;
  bool FKeepAlive = false;    // the answer being served keeps the connection open
  bool FCloseAfter = false;   // in Write: close once written
  bool FLingerAfter = false;  // in Write: the client may still be sending
  bool FProbing = false;      // waiting a moment for a body without a length
  bool FRequestBegun = false; // bytes of the current request have arrived
  bool FPeerClosed = false;
  bool FStopping = false;
};

} // namespace hosting
