/*
 * Carries an answer from the thread that produces it to the engine's sink. Answer, StartStream,
 * Send and End hand their bytes to Put, which stores them until Attach brings a sink and calls the
 * sink directly from then on. FLock guards the state, while fill, sink and cancel callbacks run
 * outside it, so they may call back into the object. ParkRequest finds the current request through
 * a thread-local slot that TParkScope sets.
 */
#include "hosting/PendingAnswer.h"

#include "hosting/HttpText.h"
#include "hosting/ResponseWriter.h"

namespace hosting {

namespace {

thread_local TParkSlot* CurrentSlot = nullptr;
thread_local const TWebRequest* CurrentRequest = nullptr;

TWebResponse Filled(const TWebRequest& request, const TPendingAnswer::TFill& fill) {
  TWebResponse response(request, nullptr);
  // Set before fill runs, so that fill can replace it.
  response.SetContentType("text/plain");
  fill(response);
  return response;
}

} // namespace

void TPendingAnswer::Answer(const TFill& fill) {
  TWebRequest request{THttpRequest{}};
  TWebResponse response = Filled(request, fill);
  TStringOutput output;
  TResponseWriter writer(output);
  writer.SetKeepAlive(FKeepAlive, false, FKeepAliveSeconds);
  writer.WriteResponse(response);
  {
    // Tested and set under one lock, so of several racing answers a single one goes out; the
    // others were formatted for nothing and are dropped.
    std::lock_guard lock(FLock);
    if (FStarted)
      return;
    FStarted = true;
  }
  Put(output.Bytes(), true, !FKeepAlive);
}

void TPendingAnswer::StartStream(const TFill& fill) {
  TWebRequest request{THttpRequest{}};
  TWebResponse response = Filled(request, fill);
  std::string head = FormatResponseHead(response, 0, false);
  // No length: the stream lasts until the connection closes.
  const size_t length = head.find("\r\nContent-Length: 0");
  // The match includes the line break before the header and leaves the one after it, so the
  // neighbouring lines stay separated.
  if (length != std::string::npos)
    head.erase(length, std::string_view("\r\nContent-Length: 0").size());
  {
    std::lock_guard lock(FLock);
    if (FStarted)
      return;
    FStarted = true;
  }
  Put(std::move(head), false, false);
}

// Does not check that a stream was started: StartStream has to come first, or the piece would
// precede the head.
void TPendingAnswer::Send(std::string bytes) {
  Put(std::move(bytes), false, false);
}

void TPendingAnswer::End() {
  Put({}, true, true);
}

void TPendingAnswer::Put(std::string bytes, bool last, bool close) {
  TSink sink;
  {
    std::lock_guard lock(FLock);
    if (FFinished || FCancelled)
      return;
    // Set even if the piece still waits in FEarly, so Finished() means fully produced, not yet
    // written.
    FFinished = last;
    if (!FSink) {
      FEarly.push_back({std::move(bytes), last, close});
      return;
    }
    // Called through a copy, since Cancel may clear FSink once the lock is released.
    sink = FSink;
  }
  sink(std::move(bytes), last, close);
}

void TPendingAnswer::OnCancel(std::function<void()> cancel) {
  std::lock_guard lock(FLock);
  FOnCancel = std::move(cancel);
}

bool TPendingAnswer::Finished() const {
  std::lock_guard lock(FLock);
  return FFinished;
}

void TPendingAnswer::Attach(TSink sink) {
  std::vector<TPiece> early;
  {
    std::lock_guard lock(FLock);
    if (FCancelled)
      return;
    FSink = sink;
    early.swap(FEarly);
  }
  for (TPiece& piece : early)
    sink(std::move(piece.Bytes), piece.Last, piece.Close);
}

void TPendingAnswer::Cancel() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(FLock);
    if (FCancelled)
      return;
    FCancelled = true;
    FSink = nullptr;
    // A finished answer drops its callback without calling it.
    if (!FFinished)
      cancel = std::move(FOnCancel);
    FOnCancel = nullptr;
  }
  if (cancel)
    cancel();
}

std::shared_ptr<TPendingAnswer> ParkRequest() {
  if (!CurrentSlot)
    return nullptr;
  // Further calls within the same request return the same object.
  if (!CurrentSlot->Parked)
    CurrentSlot->Parked = std::make_shared<TPendingAnswer>(CurrentSlot->KeepAlive,
                                                           CurrentSlot->KeepAliveSeconds);
  return CurrentSlot->Parked;
}

const TWebRequest* CurrentWebRequest() {
  return CurrentRequest;
}

// Scopes nest: the destructor restores the outer slot, so it must run on the same thread.
TParkScope::TParkScope(TParkSlot& slot) : FOuter(CurrentSlot) {
  CurrentSlot = &slot;
}

TParkScope::~TParkScope() {
  CurrentSlot = FOuter;
}

TCurrentRequestScope::TCurrentRequestScope(const TWebRequest& request) : FOuter(CurrentRequest) {
  CurrentRequest = &request;
}

TCurrentRequestScope::~TCurrentRequestScope() {
  CurrentRequest = FOuter;
}

} // namespace hosting
