// Converter fields: any query either builds a store or fails the request with
// the documented error; a store that does not conflict selects at most one
// ranged and one range-less converter for a parameter, and substrings stay
// inside their text.

#include "FuzzSupport.h"
#include "server/Converters.h"

using namespace server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzzing::AsText(data, size);
  TConverterStore store;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('&', start);
    if (end == std::string_view::npos)
      end = input.size();
    const std::string_view field = input.substr(start, end - start);
    start = end + 1;
    const size_t equals = field.find('=');
    const std::string_view name = field.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : field.substr(equals + 1);
    try {
      store.Offer(equals == std::string_view::npos ? std::string_view() : name, value);
    } catch (const ERequestFailed&) {
      return 0; // the request ends here with 500
    }
  }

  for (const TConverterInstance& instance : store.Instances()) {
    FUZZ_CHECK(instance.HasRange != instance.OnResult);
    FUZZ_CHECK(instance.TypeName == "ss" || instance.TypeName == "t");
    FUZZ_CHECK(instance.Offset >= 0 && instance.Count >= 0);
  }
  const bool conflicting = store.Conflicting();
  const std::u16string text = u"HelloWorld";
  for (size_t ordinal = 0; ordinal <= MaxConverterOrdinal + 2; ++ordinal) {
    for (bool last : {false, true}) {
      const auto selected = store.Select(ordinal, last);
      if (!conflicting)
        FUZZ_CHECK(selected.size() <= 2);
      for (const TConverterInstance* instance : selected) {
        const std::u16string part = SubstringConversion(text, *instance);
        FUZZ_CHECK(part.size() <= text.size());
        FUZZ_CHECK(text.find(part) != std::u16string::npos);
      }
    }
  }
  return 0;
}
