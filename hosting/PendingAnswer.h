#pragma once
// A request whose answer is not ready when its handler returns: the handler parks it
// and returns, so that neither its worker thread nor its web module waits. The answer
// comes later, from any thread, whole or as a stream; the connection engine writes it
// on its own thread. A client that goes away first cancels it.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hosting/WebResponse.h"

namespace hosting {

class TPendingAnswer {
public:
  using TFill = std::function<void(TWebResponse&)>;
  // Engine side: bytes to write; last: the answer is complete; close: the connection
  // closes after them.
  using TSink = std::function<void(std::string bytes, bool last, bool close)>;

  // keepAliveSeconds: the idle time-out a kept connection's answer announces; -1 none.
  explicit TPendingAnswer(bool keepAlive, int keepAliveSeconds = -1)
      : FKeepAlive(keepAlive), FKeepAliveSeconds(keepAliveSeconds) {}

  // The whole answer, as fill sets it (status, type, content, headers); once.
  void Answer(const TFill& fill);
  // A streamed answer: the head now, then Send's pieces; without a length, so the
  // connection closes at End.
  void StartStream(const TFill& fill);
  void Send(std::string bytes);
  void End();
  // Called once, on the engine's thread, when the client goes before the end.
  void OnCancel(std::function<void()> cancel);
  bool Finished() const;

  // Engine side: bytes written before the sink came are handed to it at once.
  void Attach(TSink sink);
  void Cancel();

private:
  void Put(std::string bytes, bool last, bool close);

  mutable std::mutex FLock;
  bool FKeepAlive;
  int FKeepAliveSeconds;
  bool FStarted = false;
  bool FFinished = false;
  bool FCancelled = false;
  struct TPiece {
    std::string Bytes;
    bool Last, Close;
  };
  std::vector<TPiece> FEarly;
  TSink FSink;
  std::function<void()> FOnCancel;
};

// Within a handler: takes its request out of the ordinary answer, which is then never
// written. Null where the server cannot park requests; the handler answers as usual.
std::shared_ptr<TPendingAnswer> ParkRequest();

// Within a handler: the request being served, or null.
const TWebRequest* CurrentWebRequest();

// What a worker sets around one request so that its handler may park it.
struct TParkSlot {
  bool KeepAlive = false;
  int KeepAliveSeconds = -1;
  std::shared_ptr<TPendingAnswer> Parked;
};
class TParkScope {
public:
  explicit TParkScope(TParkSlot& slot);
  ~TParkScope();

private:
  TParkSlot* FOuter;
};
class TCurrentRequestScope {
public:
  explicit TCurrentRequestScope(const TWebRequest& request);
  ~TCurrentRequestScope();

private:
  const TWebRequest* FOuter;
};

} // namespace hosting
