#pragma once
// Result converters chosen by query parameters of a REST request ("ss.c=5", "ss1.o=5",
// "r=0,3", "json=true"). One store per request; the registry is fixed at start-up.

#include <bitset>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hosting/HttpTypes.h"

namespace server {

// A request that cannot go on: answered 500 with no content.
class ERequestFailed : public hosting::EWebError {
public:
  using hosting::EWebError::EWebError;
};

inline constexpr size_t MaxConverterOrdinal = 71;

// What a converter can take, by the value carried in an output parameter.
enum class TConvertibleKind { String, Stream, Table, Other };

struct TConverterType {
  std::string TypeName; // "ss", "t"
  TConvertibleKind Takes1;
  TConvertibleKind Takes2;
  bool Takes(TConvertibleKind kind) const { return kind == Takes1 || kind == Takes2; }
  // Both known converters understand the same fields.
  static bool KnowsField(std::string_view field) {
    return field == "o" || field == "c" || field == "r";
  }
};

// The process-wide registry: "ss" (strings and streams) and "t" (tables).
const std::vector<TConverterType>& ConverterRegistry();

struct TConverterInstance {
  std::string Name;     // the prefix that created it, or the type name
  std::string TypeName; // "ss" or "t"
  int64_t Offset = 0;
  int64_t Count = std::numeric_limits<int64_t>::max(); // unlimited
  std::bitset<MaxConverterOrdinal + 1> Range;
  bool HasRange = false;
  bool OnResult = false; // no range: applies to the call's last parameter
};

enum class TOfferResult { Accepted, Rejected };

class TConverterStore {
public:
  // Offers one query field. Raises ERequestFailed for a value that is not made of
  // decimal integers, a range with an empty number or a "json" value that is no boolean.
  TOfferResult Offer(std::string_view name, std::string_view value);
  // Two ranges overlap, or two instances have no range.
  bool Conflicting() const;
  // Instances that apply to output parameter `ordinal`.
  std::vector<const TConverterInstance*> Select(size_t ordinal, bool isLastParameter) const;
  bool StreamAsJSON() const { return FStreamAsJSON; }
  const std::vector<TConverterInstance>& Instances() const { return FInstances; }

private:
  TConverterInstance* Find(std::string_view name);
  TOfferResult SetField(TConverterInstance& instance, std::string_view field,
                        std::string_view value);

  TConverterInstance& Add(TConverterInstance instance);

  // A request may name any number of converters, so lookups go through an index.
  std::vector<TConverterInstance> FInstances;
  struct TNameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  // Name to position in FInstances; looked up by view, without a copy of the name.
  std::unordered_map<std::string, size_t, TNameHash, std::equal_to<>> FIndex;
  bool FStreamAsJSON = false;
};

// "ss": the substring of `text` (UTF-16 units) after offset units, at most count long.
std::u16string SubstringConversion(const std::u16string& text, const TConverterInstance& converter);

inline constexpr std::string_view CannotConvertMessage =
    "The output parameter (%d) cannot be converted by the selected converter (%s)";
std::string CannotConvertText(size_t ordinal, std::string_view converterName);

} // namespace server
