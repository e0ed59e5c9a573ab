// Decoding of request targets and fields: any text decodes to valid UTF-8 or to
// one of the two documented errors, and the pieces of a target add up to it.

#include "FuzzSupport.h"
#include "hosting/HttpTypes.h"
#include "hosting/UrlCoding.h"

using namespace hosting;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzzing::AsText(data, size);

  const TTargetParts parts = SplitTarget(input);
  const size_t question = input.find('?');
  FUZZ_CHECK(parts.RawPath == input.substr(0, question));
  FUZZ_CHECK(question == std::string_view::npos ? parts.Query.empty()
                                                : parts.Query == input.substr(question + 1));
  FUZZ_CHECK(fuzzing::IsValidUtf8Text(parts.Path));
  FUZZ_CHECK(parts.Path == DecodePath(parts.RawPath));
  // Decoding never makes a path longer than its raw form, whose bytes it reads once
  // (a stray byte may grow to the three of U+FFFD).
  FUZZ_CHECK(parts.Path.size() <= 3 * parts.RawPath.size() + 1);
  if (!parts.UrlHost.empty())
    FUZZ_CHECK(parts.RawPath.find(parts.UrlHost) != std::string::npos);

  const auto decodes = [](auto&& decode) {
    try {
      decode();
      return true;
    } catch (const EWebError& error) {
      const std::string_view message = error.what();
      FUZZ_CHECK(message.rfind("Error decoding URL style (%XX) encoded string at position ", 0) ==
                     0 ||
                 message.rfind("Invalid URL encoded character (", 0) == 0);
      return false;
    }
  };
  decodes([&] {
    const std::string field = DecodeField(input);
    FUZZ_CHECK(fuzzing::IsValidUtf8Text(field));
  });
  decodes([&] {
    const TStrings fields = DecodeFields(input);
    for (const TNameValue& field : fields)
      FUZZ_CHECK(field.Text.find('&') == std::string::npos || input.find('"') != input.npos ||
                 input.find('%') != input.npos);
  });

  TStrings cookies;
  AddCookies(cookies, input);
  for (const TNameValue& cookie : cookies)
    FUZZ_CHECK(!cookie.Text.empty() && cookie.Text.find(';') == std::string::npos);

  const std::string bytes = DecodeBase64(input);
  FUZZ_CHECK(bytes.size() <= input.size() * 3 / 4 + 1);
  return 0;
}
