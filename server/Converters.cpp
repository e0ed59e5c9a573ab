/*
 * Collects the converters that a request's query fields ask for, tells which of them apply to an
 * output parameter, and cuts strings to the requested piece. Offer() takes the fields one at a
 * time and either updates a converter already named or creates one; Conflicting() and Select()
 * then read the collected list. Instances are only appended, which keeps the positions stored in
 * FIndex valid. Bad input ends in two ways: an unknown field or a misshapen "r" pair is Rejected,
 * while an unreadable number or boolean throws ERequestFailed.
 */
#include "server/Converters.h"

#include "hosting/HttpText.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace server {

namespace {

// Non-negative decimal integer; anything else fails the request.
int64_t ReadInteger(std::string_view text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end test refuses trailing characters such as "5x", and the sign test refuses "-0", which
  // would otherwise pass as 0.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0 ||
      text.front() == '+' || text.front() == '-')
    throw ERequestFailed("Invalid converter value: " + std::string(text));
  return value;
}

bool ReadBoolean(std::string_view text) {
  if (hosting::SameText(text, "true"))
    return true;
  if (hosting::SameText(text, "false"))
    return false;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    throw ERequestFailed("Invalid boolean value: " + std::string(text));
  // Any nonzero integer is true, negative ones included, so "2" and "-1" both give true.
  return value != 0;
}

// Reads a range like "1", "0-2", "1,3-4"; ordinals above the limit are ignored.
std::bitset<MaxConverterOrdinal + 1> ReadRange(std::string_view text) {
  std::bitset<MaxConverterOrdinal + 1> range;
  size_t pos = 0;
  while (true) {
    const size_t comma = text.find(',', pos);
    const std::string_view item =
        text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    // "1,3-4" sets bits 1, 3 and 4. A missing number, as in "1," or "2-", reaches ReadInteger() as
    // empty text and throws, while a reversed range such as "4-3" sets nothing.
    const size_t dash = item.find('-');
    const int64_t first = ReadInteger(item.substr(0, dash));
    const int64_t last =
        dash == std::string_view::npos ? first : ReadInteger(item.substr(dash + 1));
    // The second bound stops the loop after ordinal 71 however large the requested end is, and
    // keeps set() within the bitset.
    for (int64_t i = first; i <= last && i <= static_cast<int64_t>(MaxConverterOrdinal); ++i)
      range.set(static_cast<size_t>(i));
    if (comma == std::string_view::npos)
      break;
    pos = comma + 1;
  }
  return range;
}

} // namespace

const std::vector<TConverterType>& ConverterRegistry() {
  // A field given without a prefix visits the types in this order, so new instances are created in
  // it too.
  static const std::vector<TConverterType> registry = {
      {"ss", TConvertibleKind::String, TConvertibleKind::Stream},
      {"t", TConvertibleKind::Table, TConvertibleKind::Table},
  };
  return registry;
}

TConverterInstance* TConverterStore::Find(std::string_view name) {
  const auto found = FIndex.find(name);
  // The pointer leads into FInstances, and a later Add() may move the elements, so don't hold it
  // across one.
  return found == FIndex.end() ? nullptr : &FInstances[found->second];
}

TConverterInstance& TConverterStore::Add(TConverterInstance instance) {
  // The index entry comes first: size() is still the position the instance will take, and its Name
  // has not been moved away yet.
  FIndex.emplace(instance.Name, FInstances.size());
  FInstances.push_back(std::move(instance));
  return FInstances.back();
}

TOfferResult TConverterStore::SetField(TConverterInstance& instance, std::string_view field,
                                       std::string_view value) {
  if (field == "o") {
    instance.Offset = ReadInteger(value);
  } else if (field == "c") {
    instance.Count = ReadInteger(value);
  } else if (field == "r") {
    const size_t comma = value.find(',');
    if (comma == std::string_view::npos || comma == 0 || comma + 1 == value.size())
      return TOfferResult::Rejected;
    // Both numbers are read before either is stored, so a bad count leaves the instance unchanged.
    // "2,5" gives offset 2 and count 5.
    const int64_t offset = ReadInteger(value.substr(0, comma));
    const int64_t count = ReadInteger(value.substr(comma + 1));
    instance.Offset = offset;
    instance.Count = count;
  } else {
    return TOfferResult::Rejected;
  }
  return TOfferResult::Accepted;
}

TOfferResult TConverterStore::Offer(std::string_view name, std::string_view value) {
  if (name.empty())
    return TOfferResult::Accepted;
  if (hosting::SameText(name, "json")) {
    FStreamAsJSON = ReadBoolean(value);
    return TOfferResult::Accepted;
  }
  const size_t dot = name.find('.');
  if (dot != std::string_view::npos) {
    const std::string_view prefix = name.substr(0, dot);
    const std::string_view field = name.substr(dot + 1);
    if (TConverterInstance* existing = Find(prefix))
      return SetField(*existing, field, value);
    // The type name ends at the first digit, comma or dash: "ss1-2.o" has the prefix "ss1-2", the
    // type "ss" and the range 1 to 2. With no such character the converter goes to the last
    // parameter instead.
    const size_t typeEnd = prefix.find_first_of("0123456789,-");
    const std::string_view typeName = prefix.substr(0, typeEnd);
    const auto& registry = ConverterRegistry();
    const auto type = std::find_if(registry.begin(), registry.end(),
                                   [&](const TConverterType& t) { return t.TypeName == typeName; });
    // The field is tested before the range is read, so an unknown field is Rejected even when the
    // range text is malformed.
    if (type == registry.end() || !TConverterType::KnowsField(field))
      return TOfferResult::Rejected;
    TConverterInstance instance;
    instance.Name = std::string(prefix);
    instance.TypeName = type->TypeName;
    if (typeEnd == std::string_view::npos) {
      instance.OnResult = true;
    } else {
      instance.Range = ReadRange(prefix.substr(typeEnd));
      instance.HasRange = true;
    }
    // The instance joins the store only after its first field is accepted, so a failed field
    // leaves no half-made converter behind.
    if (SetField(instance, field, value) == TOfferResult::Rejected)
      return TOfferResult::Rejected;
    Add(std::move(instance));
    return TOfferResult::Accepted;
  }
  // A field alone goes to every converter type that knows it, on its range-less instance.
  bool known = false;
  for (const auto& type : ConverterRegistry()) {
    if (!TConverterType::KnowsField(name))
      continue;
    known = true;
    // An instance without range is named by its type alone, so there is at most one.
    if (TConverterInstance* instance = Find(type.TypeName); instance && !instance->HasRange) {
      if (SetField(*instance, name, value) == TOfferResult::Rejected)
        return TOfferResult::Rejected;
    } else {
      TConverterInstance created;
      created.Name = type.TypeName;
      created.TypeName = type.TypeName;
      created.OnResult = true;
      if (SetField(created, name, value) == TOfferResult::Rejected)
        return TOfferResult::Rejected;
      Add(std::move(created));
    }
  }
  return known ? TOfferResult::Accepted : TOfferResult::Rejected;
}

bool TConverterStore::Conflicting() const {
  // One pass instead of every pair: a second instance without range, or a range that
  // meets the ranges seen before it.
  std::bitset<MaxConverterOrdinal + 1> seen;
  size_t withoutRange = 0;
  for (const auto& instance : FInstances) {
    if (!instance.HasRange) {
      if (++withoutRange > 1)
        return true;
      continue;
    }
    // Ranges 0-2 and 2-4 share bit 2 and conflict, even if they belong to different converter
    // types.
    if ((seen & instance.Range).any())
      return true;
    seen |= instance.Range;
  }
  return false;
}

std::vector<const TConverterInstance*> TConverterStore::Select(size_t ordinal,
                                                               bool isLastParameter) const {
  std::vector<const TConverterInstance*> selected;
  for (const auto& instance : FInstances) {
    // The ordinal is compared with the limit first because test() throws for a position outside
    // the bitset. Matches come back in the order they were created.
    const bool inRange =
        instance.HasRange && ordinal <= MaxConverterOrdinal && instance.Range.test(ordinal);
    if (inRange || (isLastParameter && instance.OnResult))
      selected.push_back(&instance);
  }
  return selected;
}

std::u16string SubstringConversion(const std::u16string& text,
                                   const TConverterInstance& converter) {
  const auto offset = static_cast<uint64_t>(converter.Offset);
  if (offset >= text.size())
    return {};
  const uint64_t available = text.size() - offset;
  // Taking the minimum with what is left avoids adding offset and count, which could overflow with
  // the unlimited default count. For 10 units, offset 7 and count 5, 3 units remain and are
  // returned.
  const uint64_t count = std::min<uint64_t>(available, static_cast<uint64_t>(converter.Count));
  return text.substr(static_cast<size_t>(offset), static_cast<size_t>(count));
}

std::string CannotConvertText(size_t ordinal, std::string_view converterName) {
  // Keep the wording in step with CannotConvertMessage, which this text repeats with both values
  // filled in.
  return "The output parameter (" + std::to_string(ordinal) +
         ") cannot be converted by the selected converter (" + std::string(converterName) + ")";
}

} // namespace server
