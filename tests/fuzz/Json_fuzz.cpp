// JSON: whatever parses writes back as ASCII that parses to the same text again
// (parse, write, parse, write is stable), and copies write the same.

#include "FuzzSupport.h"
#include "server/Json.h"

using namespace server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzzing::AsText(data, size);
  std::unique_ptr<TJSONValue> value = TryParseJSONValue(input);
  if (!value) {
    try {
      ParseJSONValue(input);
      FUZZ_CHECK(false);
    } catch (const EJSONError& error) {
      FUZZ_CHECK(std::string_view(error.what()) == InvalidJSONMessage);
    }
    return 0;
  }
  const std::string first = value->ToJSON();
  for (char c : first)
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x80);
  std::unique_ptr<TJSONValue> again = TryParseJSONValue(first);
  FUZZ_CHECK(again != nullptr);
  FUZZ_CHECK(again->Kind() == value->Kind());
  const std::string second = again->ToJSON();
  FUZZ_CHECK(first == second);
  FUZZ_CHECK(value->Clone()->ToJSON() == first);

  // Strings survive the trip through the writer unit for unit.
  if (value->Kind() == TJSONKind::String) {
    const auto& text = static_cast<const TJSONString&>(*value);
    FUZZ_CHECK(static_cast<const TJSONString&>(*again).Value() == text.Value());
    std::string quoted;
    AppendJSONString(quoted, text.Value());
    FUZZ_CHECK(quoted == first);
  }
  return 0;
}
