// The REST URL grammar: any path splits into contexts, class, method and typed
// arguments without failing except with the format error, and every piece it
// hands on is valid UTF-8 or valid JSON.

#include "FuzzSupport.h"
#include "server/DBValue.h"
#include "server/RestUrl.h"

using namespace server;

namespace {

// A number keeps its text as written ("007"), which only the binding reads; every
// other kind writes JSON that reads back the same.
void CheckTyped(std::string_view argument) {
  const std::unique_ptr<TJSONValue> typed = TypeRestArgument(argument);
  if (typed->Kind() == TJSONKind::Number) {
    const std::string text = NumberTextToString(static_cast<const TJSONNumber&>(*typed).Text());
    FUZZ_CHECK(!text.empty() && text.find_first_of(" \t") == std::string::npos);
    return;
  }
  const std::string json = typed->ToJSON();
  const std::unique_ptr<TJSONValue> reparsed = TryParseJSONValue(json);
  FUZZ_CHECK(reparsed != nullptr);
  FUZZ_CHECK(reparsed->ToJSON() == json);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzzing::AsText(data, size);

  for (std::string_view context : {"ds", "rest", ""}) {
    const std::optional<std::string_view> rest = ConsumeContext(input, context);
    if (!rest)
      continue;
    FUZZ_CHECK(input.size() >= rest->size() && input.substr(input.size() - rest->size()) == *rest);
    if (!context.empty())
      FUZZ_CHECK(rest->empty() || rest->front() == '/' || rest->front() == '?');
  }

  FUZZ_CHECK(fuzzing::IsValidUtf8Text(DecodeRestSegment(input)));

  try {
    const TRestCallPath path = ParseRestCallPath(input);
    FUZZ_CHECK(!input.empty() && input.front() == '/');
    FUZZ_CHECK(fuzzing::IsValidUtf8Text(path.ClassName) &&
               fuzzing::IsValidUtf8Text(path.MethodName));
    FUZZ_CHECK(path.Arguments.size() <= input.size());
    for (const std::string& argument : path.Arguments) {
      FUZZ_CHECK(fuzzing::IsValidUtf8Text(argument));
      CheckTyped(argument);
    }
    for (std::string_view method : {"GET", "POST", "PUT", "DELETE", "HEAD"}) {
      const std::string callText = RestCallText(method, path);
      FUZZ_CHECK(callText.rfind(path.ClassName + ".", 0) == 0);
    }
  } catch (const hosting::EWebError& error) {
    FUZZ_CHECK(std::string_view(error.what()) == InvalidRestFormatMessage);
  }

  CheckTyped(input);

  const std::string session = SessionIdFromPragma(input);
  FUZZ_CHECK(session.size() <= input.size());
  FUZZ_CHECK(session.find(',') == std::string::npos || input.find('"') != input.npos);
  return 0;
}
