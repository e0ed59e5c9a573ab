#pragma once
// Serving one connection: read and check the request, lend a module, dispatch,
// write. Works over any byte stream, so whole cycles run in tests without sockets.

#include <chrono>
#include <cstdint>
#include <string>

#include "hosting/RequestReader.h"
#include "hosting/ResponseWriter.h"

namespace hosting {

class TLogFile;
class TWebRequestHandler;

// A connection's bytes. Read and Write raise ESocketClosed when the peer has gone.
class IConnectionStream : public IByteOutput {
public:
  // Waits for bytes; returns how many were read, 0 when the peer has closed.
  virtual size_t Read(char* buffer, size_t size) = 0;
  // Whether bytes are waiting or arrive within timeoutMs.
  virtual bool WaitReadable(int timeoutMs) = 0;
};

struct TConnectionInfo {
  std::string RemoteAddr;
  uint16_t RemotePort = 0;
  uint16_t LocalPort = 0;
  // Announced with an answer that keeps the connection ("Keep-Alive: timeout=N"), so
  // that clients give up a kept connection before the server closes it; -1: not said.
  int KeepAliveSeconds = -1;
};

// Serves the one request of a connection; never raises. The caller closes the connection.
// Returns whether the client may still be sending: its request was refused or broken
// off, or more bytes followed it. Unread bytes then turn the close into a reset that
// can destroy the answer, so the caller reads them away first.
// An answered request gets a line in accessLog (when given); a 500 answer also one in
// the error log.
bool ServeConnection(IConnectionStream& stream, const TConnectionInfo& info,
                     TWebRequestHandler& handler, const TReaderSettings& settings = {},
                     TLogFile* accessLog = nullptr);

// An answer's access-log line and metrics, kept until its bytes have gone out (or the
// connection has ended) so that a client who gets only part of it is logged with that.
class TAnswerRecord {
public:
  TAnswerRecord() = default;
  TAnswerRecord(TAnswerRecord&& other) noexcept { *this = std::move(other); }
  TAnswerRecord& operator=(TAnswerRecord&& other) noexcept;
  ~TAnswerRecord() { Finish(Bytes); }
  bool Pending() const { return FLog || FCounted; }
  // Writes the line and counts the request, sent of the answer's Bytes having gone out.
  void Finish(uint64_t sent) noexcept {
    if (Pending())
      Write(sent);
  }

  uint64_t Bytes = 0;     // the answer's, head and body
  uint64_t BodyBytes = 0; // of those, its body's

  // line: the access-log line (log null: none) with the whole body's byte count at
  // bytesAt; counted: the request goes to the metrics (kind, status, start, bytesIn).
  void Keep(TLogFile* log, std::string line, size_t bytesAt, bool counted, int kind, int status,
            std::chrono::steady_clock::time_point start, uint64_t bytesIn);

private:
  void Write(uint64_t sent) noexcept;

  TLogFile* FLog = nullptr;
  std::string FLine;
  size_t FBytesAt = 0;
  bool FCounted = false; // metrics on: the request is counted at the end
  int FKind = 0;
  int FStatus = 0;
  std::chrono::steady_clock::time_point FStart{};
  uint64_t FBytesIn = 0;
};

// Dispatches one parsed request, writes its answer to output and logs it (the one place
// where every answered request is logged); never raises. keepAlive: the answer says the
// connection stays open. Returns whether writing the answer failed.
// The client address is the peer's, or the one a trusted proxy names.
// start: when the request's first byte came; bytesIn: its bytes, for the metrics.
// record: when given, the access-log line and the metrics are left in it, for the caller
// to finish once it has sent output's bytes; a 500's error-log line is written at once.
bool ServeRequest(IByteOutput& output, THttpRequest&& parsed, const TConnectionInfo& info,
                  TWebRequestHandler& handler, TLogFile* accessLog, bool keepAlive,
                  const std::vector<TAddressRange>& trustedProxies,
                  std::chrono::steady_clock::time_point start, uint64_t bytesIn,
                  TAnswerRecord* record = nullptr);
// Logs a request the server answered itself (400, 411, 413, 417).
void LogRefusedRequest(const THttpRequest& request, int status, TLogFile* accessLog,
                       std::chrono::steady_clock::time_point start, uint64_t bytesIn,
                       uint64_t bytesOut);
// The status the server answers a reader's verdict with; 0: none (closed silently).
int StatusOfRefusal(TReadResult result);

// An in-memory connection: reads the given bytes, then reports the peer closed
// (or, with a pending probe, nothing waiting); records what is written.
class TMemoryConnection : public IConnectionStream {
public:
  explicit TMemoryConnection(std::string input) : FInput(std::move(input)) {}
  size_t Read(char* buffer, size_t size) override;
  bool WaitReadable(int) override { return FPosition < FInput.size(); }
  void Write(std::string_view bytes) override { FOutput.append(bytes); }
  const std::string& Output() const { return FOutput; }

private:
  std::string FInput;
  size_t FPosition = 0;
  std::string FOutput;
};

} // namespace hosting
