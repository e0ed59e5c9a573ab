/*
 * Offers name and value pairs to a TConverterStore and checks what becomes of them. The first test
 * sorts fields into accepted, rejected and failed; the later ones look at the instances that
 * accepted fields leave behind, at whether they conflict, and at which of them Select returns for
 * an ordinal. Fields with the same prefix build up one instance, which SubstringConversion then
 * applies to a text.
 */
#include "server/Converters.h"

#include <gtest/gtest.h>

namespace server {
namespace {

// Offer reports rejection by its return value but failure by an exception; this type folds both
// into one value that a table row can name.
enum class Outcome { Accepted, Rejected, Failed };

// Stops at the first field that is rejected or throws. Fields accepted before it remain in the
// caller's store.
Outcome OfferAll(TConverterStore& store, std::vector<std::pair<std::string, std::string>> fields) {
  try {
    for (const auto& [name, value] : fields)
      if (store.Offer(name, value) == TOfferResult::Rejected)
        return Outcome::Rejected;
    return Outcome::Accepted;
  } catch (const ERequestFailed&) {
    return Outcome::Failed;
  }
}

// A field is rejected when its name is unknown or when "r" lacks text on either side of its comma.
// It fails when the name is known but a number in it is malformed: "a,b" has the right shape and
// fails as a number, while "12" is rejected for want of a comma.
TEST(ConverterFields, AcceptRejectOrFail) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    Outcome outcome;
  } rows[] = {
      {"count on result", {{"ss.c", "5"}}, Outcome::Accepted},
      {"ranged offset", {{"ss1.o", "5"}}, Outcome::Accepted},
      {"range list", {{"ss0-2,4.c", "1"}}, Outcome::Accepted},
      {"offset and count", {{"ss.r", "1,2"}}, Outcome::Accepted},
      {"r without comma", {{"ss.r", "12"}}, Outcome::Rejected},
      {"r comma first", {{"ss.r", ",2"}}, Outcome::Rejected},
      {"r comma last", {{"ss.r", "1,"}}, Outcome::Rejected},
      {"r not numbers", {{"ss.r", "a,b"}}, Outcome::Failed},
      {"unknown field", {{"ss.x", "1"}}, Outcome::Rejected},
      {"unknown field on existing", {{"ss.c", "1"}, {"ss.x", "1"}}, Outcome::Rejected},
      {"unknown type", {{"zz.c", "1"}}, Outcome::Rejected},
      {"bare unknown", {{"foo", "1"}}, Outcome::Rejected},
      {"bare known", {{"c", "5"}}, Outcome::Accepted},
      {"not an integer", {{"ss.o", "a"}}, Outcome::Failed},
      {"negative", {{"ss.o", "-1"}}, Outcome::Failed},
      {"empty range number", {{"ss1,,2.c", "1"}}, Outcome::Failed},
      {"trailing comma", {{"ss1,.c", "1"}}, Outcome::Failed},
      {"json true", {{"json", "True"}}, Outcome::Accepted},
      {"json number", {{"JSON", "1"}}, Outcome::Accepted},
      {"json maybe", {{"json", "maybe"}}, Outcome::Failed},
      {"empty name", {{"", ""}}, Outcome::Accepted},
  };
  for (const auto& row : rows) {
    // A new store for each row keeps the instances of one row from affecting the next.
    TConverterStore store;
    EXPECT_EQ(OfferAll(store, row.fields), row.outcome) << row.name;
  }
}

TEST(ConverterFields, ConflictsAndSelection) {
  {
    TConverterStore store;
    // A bare "c" names no converter type, so it reaches both types that take a count.
    ASSERT_EQ(OfferAll(store, {{"c", "5"}}), Outcome::Accepted);
    EXPECT_EQ(store.Instances().size(), 2u); // "ss" and "t", both without range
    EXPECT_TRUE(store.Conflicting());
  }
  {
    TConverterStore store;
    // A converter without range and one with a range may coexist. For ordinal 1 the flag true
    // returns both, and false leaves just the ranged one; ordinal 0 lies outside "ss1", so false
    // returns nothing.
    ASSERT_EQ(OfferAll(store, {{"ss.c", "2"}, {"ss1.c", "3"}}), Outcome::Accepted);
    EXPECT_FALSE(store.Conflicting());
    EXPECT_EQ(store.Select(1, true).size(), 2u);
    EXPECT_EQ(store.Select(1, false).size(), 1u);
    EXPECT_EQ(store.Select(0, false).size(), 0u);
  }
  {
    TConverterStore store;
    // The first range covers 0, 1 and 2, the second 2 and 5. They share ordinal 2, which makes
    // them conflict.
    ASSERT_EQ(OfferAll(store, {{"ss0-2.c", "2"}, {"ss2,5.c", "3"}}), Outcome::Accepted);
    EXPECT_TRUE(store.Conflicting());
  }
  {
    TConverterStore store;
    // Both fields land in one instance with offset 1 and count 2. The offset is zero-based, so
    // "HelloWorld" yields "el".
    ASSERT_EQ(OfferAll(store, {{"ss.c", "2"}, {"ss.o", "1"}}), Outcome::Accepted);
    ASSERT_EQ(store.Instances().size(), 1u);
    EXPECT_EQ(SubstringConversion(u"HelloWorld", store.Instances()[0]), u"el");
  }
}

// A form body may name any number of converters: ordinals above 71 give ranges
// that meet nothing, so none of them conflict and every one is kept.
TEST(ConverterFields, AHugeNumberOfConvertersInOneRequest) {
  // Work per field that grew with the number of instances kept would add up to about 45 billion
  // steps at this size.
  constexpr size_t Count = 300000;
  TConverterStore ranged;
  for (size_t i = 0; i < Count; ++i) {
    const std::string prefix = "ss" + std::to_string(100 + i);
    ASSERT_EQ(ranged.Offer(prefix + ".o", "1"), TOfferResult::Accepted);
    ASSERT_EQ(ranged.Offer(prefix + ".c", "2"), TOfferResult::Accepted);
  }
  ASSERT_EQ(ranged.Offer("ss.c", "4"), TOfferResult::Accepted);
  EXPECT_EQ(ranged.Instances().size(), Count + 1);
  EXPECT_FALSE(ranged.Conflicting());
  // Ordinal 300000 falls among the offered prefixes 100 to 300099, yet just the "ss" without range
  // is selected.
  EXPECT_EQ(ranged.Select(Count, true).size(), 1u);

  TConverterStore unprefixed;
  for (size_t i = 0; i < Count; ++i)
    ASSERT_EQ(unprefixed.Offer("ss" + std::to_string(100 + i) + ".o", "1"), TOfferResult::Accepted);
  // Repeated bare fields overwrite the same two instances, so the last value, 299999, remains.
  for (size_t i = 0; i < Count; ++i)
    ASSERT_EQ(unprefixed.Offer("c", std::to_string(i)), TOfferResult::Accepted);
  EXPECT_EQ(unprefixed.Instances().size(), Count + 2); // "ss" and "t" without range
  EXPECT_TRUE(unprefixed.Conflicting());
  // Instances keep the order of arrival: the ranged ones fill indexes 0 to Count - 1, and the
  // first without range follows.
  EXPECT_EQ(unprefixed.Instances()[Count].Count, static_cast<int64_t>(Count - 1));
}

// An offset beyond the ten characters gives an empty text, not an error. While Count is unset the
// result runs to the end of the text.
TEST(ConverterFields, SubstringBounds) {
  TConverterInstance converter;
  converter.Offset = 20;
  EXPECT_EQ(SubstringConversion(u"HelloWorld", converter), u"");
  converter.Offset = 5;
  EXPECT_EQ(SubstringConversion(u"HelloWorld", converter), u"World");
  converter.Offset = 0;
  converter.Count = 5;
  EXPECT_EQ(SubstringConversion(u"HelloWorld", converter), u"Hello");
}

} // namespace
} // namespace server
