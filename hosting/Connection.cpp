#include "hosting/Connection.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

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
  default:
    return 0;
  }
}

// Reads and checks the request; answers what the server answers on its own.
// Returns nothing when the connection is to be closed without dispatch.
std::optional<THttpRequest> ReadAndCheck(IConnectionStream& stream, const TReaderSettings& settings,
                                         bool& surplus) {
  TRequestReader reader(settings);
  // One per thread, as a thread serves one connection at a time; not zeroed, so an
  // idle connection holds only the pages its bytes reached.
  thread_local const auto buffer = std::make_unique_for_overwrite<char[]>(16384);
  TReadResult result = TReadResult::NeedMore;
  for (;;) {
    switch (result) {
    case TReadResult::NeedMore: {
      size_t n = stream.Read(buffer.get(), 16384);
      if (n == 0)
        return std::nullopt;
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
      return reader.TakeRequest();
    case TReadResult::Close:
      return std::nullopt;
    default:
      stream.Write(HeadersOnlyAnswer(StatusOfVerdict(result)));
      return std::nullopt;
    }
  }
}

// Dispatches through the web request handler, then writes whatever is not written yet.
void Answer(IConnectionStream& stream, TWebRequest& request, TWebRequestHandler& handler) {
  TResponseWriter writer(stream);
  TWebResponse response(request, &writer);
  std::string failure;
  try {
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
    response.SetContent(std::move(failure));
  }
  writer.WriteResponse(response);
}

} // namespace

bool ServeConnection(IConnectionStream& stream, const TConnectionInfo& info,
                     TWebRequestHandler& handler, const TReaderSettings& settings) {
  bool surplus = false;
  try {
    std::optional<THttpRequest> parsed = ReadAndCheck(stream, settings, surplus);
    if (!parsed)
      return true;
    parsed->RemoteAddr = info.RemoteAddr;
    parsed->RemotePort = info.RemotePort;
    parsed->LocalPort = info.LocalPort;
    TWebRequest request(std::move(*parsed));
    Answer(stream, request, handler);
  } catch (...) {
    // The client has gone or the connection failed: it just closes.
    return true;
  }
  return surplus;
}

size_t TMemoryConnection::Read(char* buffer, size_t size) {
  size_t n = std::min(size, FInput.size() - FPosition);
  std::memcpy(buffer, FInput.data() + FPosition, n);
  FPosition += n;
  return n;
}

} // namespace hosting
