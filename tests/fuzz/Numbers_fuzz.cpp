// Typed arguments: a path segment bound to each number type either fails with the
// conversion error or holds a value in the type's range; a plain decimal integer binds
// to exactly its value when it fits and fails when it does not; whatever binds writes
// back as a number that binds again to the same value.

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "FuzzSupport.h"
#include "server/DBValue.h"
#include "server/RestUrl.h"

using namespace server;

namespace {

// Binds, or answers false after checking the failure is the conversion error.
bool Bind(TDBValue& target, const char* typeName, const TJSONValue& value) {
  try {
    AssignJSON(target, TTypeInfo{typeName, {}, {}}, &value);
    return true;
  } catch (const EDSServerError& error) {
    FUZZ_CHECK(std::string_view(error.what()).starts_with("Cannot convert JSON value "));
    return false;
  }
}

bool SameValue(const TDBValue& a, const TDBValue& b) {
  if (a.Int64() && b.Int64())
    return *a.Int64() == *b.Int64();
  if (a.UInt64() && b.UInt64())
    return *a.UInt64() == *b.UInt64();
  if (a.Double() && b.Double())
    return *a.Double() == *b.Double() && std::signbit(*a.Double()) == std::signbit(*b.Double());
  if (a.Single() && b.Single())
    return *a.Single() == *b.Single() && std::signbit(*a.Single()) == std::signbit(*b.Single());
  return a.IsNull() && b.IsNull();
}

template <class T> void CheckInteger(const char* typeName, std::string_view text) {
  const auto argument = TypeRestArgument(text);
  TDBValue value;
  const bool bound = Bind(value, typeName, *argument);

  // A plain decimal integer: the oracle is from_chars on the same text.
  if (!text.empty() && text.find_first_not_of("-0123456789") == std::string_view::npos &&
      text.find('-', 1) == std::string_view::npos) {
    T expected{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), expected);
    if (end == text.data() + text.size() && (error == std::errc() || error == std::errc::result_out_of_range)) {
      FUZZ_CHECK(bound == (error == std::errc()));
      if (bound) {
        if constexpr (std::is_signed_v<T>)
          FUZZ_CHECK(value.Int64() && *value.Int64() == expected);
        else
          FUZZ_CHECK(value.UInt64() && *value.UInt64() == expected);
      }
    }
  }
  if (!bound || value.IsNull())
    return;
  if constexpr (std::is_signed_v<T>)
    FUZZ_CHECK(value.Int64() && std::in_range<T>(*value.Int64()));
  else
    FUZZ_CHECK(value.UInt64() && std::in_range<T>(*value.UInt64()));
  const auto written = ToJSONValue(value);
  TDBValue again;
  FUZZ_CHECK(Bind(again, typeName, *written));
  FUZZ_CHECK(SameValue(value, again));
}

void CheckFloating(const char* typeName, std::string_view text) {
  const auto argument = TypeRestArgument(text);
  TDBValue value;
  if (!Bind(value, typeName, *argument) || value.IsNull())
    return;
  FUZZ_CHECK(!value.IsNonFinite());
  const auto written = ToJSONValue(value);
  FUZZ_CHECK(written->Kind() == TJSONKind::Number);
  FUZZ_CHECK(TryParseJSONValue(written->ToJSON()) != nullptr);
  TDBValue again;
  FUZZ_CHECK(Bind(again, typeName, *written));
  FUZZ_CHECK(SameValue(value, again));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzzing::AsText(data, size);
  CheckInteger<int8_t>("ShortInt", text);
  CheckInteger<int16_t>("SmallInt", text);
  CheckInteger<int64_t>("Int64", text);
  CheckInteger<uint8_t>("Byte", text);
  CheckInteger<uint16_t>("Word", text);
  CheckInteger<uint32_t>("LongWord", text);
  CheckInteger<uint64_t>("UInt64", text);
  CheckFloating("Single", text);
  CheckFloating("Double", text);
  return 0;
}
