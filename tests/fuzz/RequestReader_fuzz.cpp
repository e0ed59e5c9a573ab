// The request reader: whatever bytes arrive, in whatever pieces, it answers the
// same verdict and the same request, and what it hands on is well formed.

#include <optional>
#include <vector>

#include "FuzzSupport.h"
#include "hosting/HttpText.h"
#include "hosting/RequestReader.h"
#include "hosting/WebRequest.h"

using namespace hosting;

namespace {

struct TRun {
  TReadResult Result = TReadResult::NeedMore;
  bool SawContinue = false;
  THttpRequest Request;
};

// Feeds the pieces as a connection would, answering continues and probes.
TRun Drive(TReaderSettings settings, const std::vector<std::string_view>& pieces) {
  TRequestReader reader(settings);
  TRun run;
  const auto settle = [&](TReadResult result) {
    while (result == TReadResult::SendContinue) {
      const std::string text = reader.ContinueText();
      FUZZ_CHECK(text.size() >= 4 && text.substr(text.size() - 4) == "\r\n\r\n");
      FUZZ_CHECK(!fuzzing::HasLineBreak(text.substr(0, text.size() - 4)));
      run.SawContinue = true;
      result = reader.ContinueSent();
    }
    return result;
  };
  for (std::string_view piece : pieces) {
    run.Result = settle(reader.Feed(piece));
    if (run.Result != TReadResult::NeedMore && run.Result != TReadResult::ProbeBody)
      break;
  }
  if (run.Result == TReadResult::ProbeBody)
    run.Result = settle(reader.InputIdle());
  // A finished reader keeps its verdict.
  if (run.Result != TReadResult::NeedMore)
    FUZZ_CHECK(reader.Feed("GET / HTTP/1.0\r\n\r\n") == run.Result);
  run.Request = reader.TakeRequest();
  return run;
}

void CheckRequest(const THttpRequest& request, size_t inputSize) {
  for (char c : request.Method)
    FUZZ_CHECK(!(c >= 'a' && c <= 'z'));
  FUZZ_CHECK(request.Version.find(' ') == std::string::npos);
  // Lines end at a line feed; a bare carriage return inside one is kept as text.
  const auto noFeed = [](const std::string& text) { return text.find('\n') == std::string::npos; };
  FUZZ_CHECK(noFeed(request.Method) && noFeed(request.Target) && noFeed(request.Version));
  for (const auto& [name, value] : request.Headers)
    FUZZ_CHECK(noFeed(name) && noFeed(value));
  const size_t question = request.Target.find('?');
  FUZZ_CHECK(request.RawPath == request.Target.substr(0, question));
  FUZZ_CHECK(question == std::string::npos ? request.Query.empty()
                                           : request.Query == request.Target.substr(question + 1));
  FUZZ_CHECK(fuzzing::IsValidUtf8Text(request.Path));
  if (!request.IsFormBody)
    FUZZ_CHECK(request.Body.size() <= inputSize);

  // Everything a handler may read off the request view; decoding errors are the
  // documented failures, anything else is not.
  TWebRequest view{THttpRequest(request)};
  const auto tolerate = [](auto&& read) {
    try {
      read();
    } catch (const EWebError&) {
    }
  };
  tolerate([&] { view.Date(); });
  tolerate([&] { view.IfModifiedSince(); });
  tolerate([&] { view.Expires(); });
  tolerate([&] { view.QueryFields(); });
  tolerate([&] { view.ContentFields(); });
  view.CookieFields();
  view.Host();
  view.ServerPort();
  view.ContentType();
  FUZZ_CHECK(view.ContentLength() == static_cast<int64_t>(view.Content().size()));
  std::string all = view.ReadString(view.Content().size() + 1);
  FUZZ_CHECK(all == view.Content());
}

bool SameRequest(const THttpRequest& a, const THttpRequest& b) {
  return a.Method == b.Method && a.Target == b.Target && a.Version == b.Version &&
         a.Headers == b.Headers && a.Query == b.Query && a.RawPath == b.RawPath &&
         a.Path == b.Path && a.HostText == b.HostText && a.Body == b.Body &&
         a.HasBody == b.HasBody && a.IsFormBody == b.IsFormBody &&
         a.AuthUserName == b.AuthUserName && a.AuthPassword == b.AuthPassword;
}

void CheckSettings(TReaderSettings settings, std::string_view input, fuzzing::TChoices& choices) {
  const TRun whole = Drive(settings, {input});
  std::vector<std::string_view> pieces;
  for (std::string_view rest = input; !rest.empty();) {
    const size_t size = 1 + choices.Below(rest.size() < 64 ? rest.size() : 64);
    pieces.push_back(rest.substr(0, size));
    rest.remove_prefix(size);
  }
  const TRun split = Drive(settings, pieces);
  if (whole.Result == TReadResult::Complete)
    CheckRequest(whole.Request, input.size());
  if (split.Result == TReadResult::Complete)
    CheckRequest(split.Request, input.size());

  // "Expect" is answered by whether more bytes already wait, which the split changes.
  const bool timingMatters = whole.SawContinue || split.SawContinue ||
                             whole.Result == TReadResult::ExpectationFailed ||
                             split.Result == TReadResult::ExpectationFailed;
  if (timingMatters)
    return;
  FUZZ_CHECK(whole.Result == split.Result);
  if (whole.Result == TReadResult::Complete)
    FUZZ_CHECK(SameRequest(whole.Request, split.Request));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzzing::AsText(data, size);
  fuzzing::TChoices choices(input);
  CheckSettings({}, input, choices);
  // Small limits let short inputs reach the line and header count checks.
  CheckSettings({.MaxLineLength = 40, .MaximumHeaderLineCount = 3}, input, choices);
  // As on a connection that may carry another request.
  CheckSettings({.StrictFraming = true}, input, choices);
  return 0;
}
