/*
 * Checks a JSON value model together with its writer and parser. Trees are built in code or parsed
 * from text and then compared through ToJSON character by character, so spelling, pair order and
 * duplicates count as well as meaning. The parser has two entries that must agree on bad input:
 * TryParseJSONValue returns null where ParseJSONValue throws. The last test runs the parser over a
 * directory of files whose name prefixes give the expected verdict.
 */
#include "server/Json.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace server {
namespace {

// Throws on invalid text, so it suits only input that is expected to parse.
std::string Reparse(std::string_view text) {
  return ParseJSONValue(text)->ToJSON();
}

// The writer works on UTF-16 units: U+1F600 becomes two escapes, and half a pair is written as it
// stands. The slash is escaped too, and hex digits are upper case.
TEST(JsonWriter, EscapesStringsToPureAscii) {
  struct Case {
    const char* Name;
    std::u16string Text;
    std::string Expected;
  };
  const Case cases[] = {
      {"plain", u"abc", R"("abc")"},
      {"empty", u"", R"("")"},
      {"quote backslash slash", u"a\"b\\c/d", R"("a\"b\\c\/d")"},
      {"named controls", u"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls", std::u16string{u'\0', u'\x01', u'\x1F'}, R"("\u0000\u0001\u001F")"},
      {"delete stays", u"\x7F", "\"\x7F\""},
      {"latin", u"\u00E9", R"("\u00E9")"},
      {"upper-case hex", u"\u0FAB\uABCD", R"("\u0FAB\uABCD")"},
      {"surrogate pair", u"\U0001F600", R"("\uD83D\uDE00")"},
      {"lone surrogate", std::u16string{char16_t(0xDC00)}, R"("\uDC00")"},
      {"space and tilde", u" ~", R"(" ~")"},
  };
  for (const auto& c : cases) {
    std::string out;
    // The function appends to what out already holds, so each case starts with an empty string.
    AppendJSONString(out, c.Text);
    EXPECT_EQ(out, c.Expected) << c.Name;
  }
  // This variant takes UTF-8: the bytes C3 A9 are one character, U+00E9, and give one escape
  // rather than two.
  EXPECT_EQ(QuoteJSONString("h\xC3\xA9/"), R"("h\u00E9\/")");
}

TEST(JsonWriter, WritesCompactlyAndKeepsOrderAndDuplicates) {
  TJSONObject object;
  object.AddPair("b", std::make_unique<TJSONNumber>(int64_t{-2}));
  object.AddPair("a", std::make_unique<TJSONTrue>());
  object.AddPair("a", std::make_unique<TJSONFalse>());
  auto array = std::make_unique<TJSONArray>();
  array->Add("x").Add(std::make_unique<TJSONNull>()).Add(std::make_unique<TJSONObject>());
  array->Add(std::make_unique<TJSONArray>());
  object.AddPair(u"list", std::move(array));
  EXPECT_EQ(object.ToJSON(), R"({"b":-2,"a":true,"a":false,"list":["x",null,{},[]]})");
  EXPECT_EQ(object.Clone()->ToJSON(), object.ToJSON());
  // With duplicate names Get returns the first pair, here true and not false, and a name that is
  // absent gives null.
  EXPECT_EQ(object.Get(u"a")->Kind(), TJSONKind::True);
  EXPECT_EQ(object.Get(u"missing"), nullptr);
}

TEST(JsonModel, KindNames) {
  EXPECT_EQ(TJSONObject().ClassName(), "TJSONObject");
  EXPECT_EQ(TJSONArray().ClassName(), "TJSONArray");
  EXPECT_EQ(TJSONString().ClassName(), "TJSONString");
  EXPECT_EQ(TJSONNumber("1").ClassName(), "TJSONNumber");
  EXPECT_EQ(TJSONTrue().ClassName(), "TJSONTrue");
  EXPECT_EQ(TJSONFalse().ClassName(), "TJSONFalse");
  EXPECT_EQ(TJSONNull().ClassName(), "TJSONNull");
}

// Numbers with a fraction or exponent keep their source text, so 1.50 does not shorten to 1.5.
// Integers are written from their value up to 18446744073709551615, the largest unsigned 64-bit
// number; longer ones stay text so that no digit is lost.
TEST(JsonParser, RoundTripsThroughTheModel) {
  struct Case {
    const char* Name;
    const char* Input;
    const char* Expected;
  };
  const Case cases[] = {
      {"blanks dropped", " { \"a\" : [ 1 , 2 ] } ", R"({"a":[1,2]})"},
      {"duplicate names kept", R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
      {"float text kept", "[1.50,1e3,-0.0,1E+2]", "[1.50,1e3,-0.0,1E+2]"},
      {"integers from value", "[0,-12,18446744073709551615]", "[0,-12,18446744073709551615]"},
      {"huge integer kept as text", "123456789012345678901234567890",
       "123456789012345678901234567890"},
      {"escapes decoded then re-escaped", R"("\u00e9\/\"\n")", R"("\u00E9\/\"\n")"},
      {"utf-8 to utf-16", "\"\xC3\xA9\xF0\x9F\x98\x80\"", R"("\u00E9\uD83D\uDE00")"},
      {"escaped pair", R"("\ud83d\ude00")", R"("\uD83D\uDE00")"},
      {"scalars", "[true,false,null,\"\"]", "[true,false,null,\"\"]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Reparse(c.Input), c.Expected) << c.Name;
}

TEST(JsonParser, RejectsInvalidInputWithTheMessage) {
  // Among these are a byte that is not UTF-8, an unpaired surrogate escape and a leading zero.
  // Each gives the same message, whatever the cause.
  const char* inputs[] = {"",           " ",   "[1,]",          "{\"a\"}",    "[1] x", "'a'",
                          "[\"\xFF\"]", "NaN", "[\"\\ud800\"]", "{\"a\":1,}", "01"};
  for (const char* input : inputs) {
    EXPECT_EQ(TryParseJSONValue(input), nullptr) << input;
    try {
      ParseJSONValue(input);
      // Reached only when no exception came; it records the failure and lets the remaining inputs
      // run.
      ADD_FAILURE() << input;
    } catch (const EJSONError& e) {
      EXPECT_STREQ(e.what(), "Message content is not a valid JSON value.");
    }
  }
}

// Arrays and objects count towards the same limit: 512 nested objects pass, but one array around
// them makes level 513 and the text is refused.
TEST(JsonParser, LimitsNestingTo512Levels) {
  const auto nested = [](size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_NE(TryParseJSONValue(nested(512)), nullptr);
  EXPECT_EQ(TryParseJSONValue(nested(513)), nullptr);
  std::string objects;
  for (int i = 0; i < 512; ++i)
    objects += "{\"a\":";
  objects += "1" + std::string(512, '}');
  EXPECT_NE(TryParseJSONValue(objects), nullptr);
  EXPECT_EQ(TryParseJSONValue("[" + objects + "]"), nullptr);
}

// A recursive free, copy or write of this value would overflow the stack.
TEST(JsonModel, HandlesVeryDeepValuesWithoutRecursion) {
  // Far above the parser's limit of 512, so the value has to be built in code.
  constexpr int Depth = 300000;
  auto root = std::make_unique<TJSONArray>();
  TJSONArray* innermost = root.get();
  for (int i = 0; i < Depth; ++i) {
    auto child = std::make_unique<TJSONArray>();
    // Taken before the move below, which leaves child null. The array itself stays at its address
    // when ownership passes to its parent.
    TJSONArray* next = child.get();
    // Alternates between direct nesting and nesting through an object, so the walks pass through
    // both kinds of container. The first two steps give the text [[{"k".
    if (i % 2 == 0) {
      innermost->Add(std::move(child));
    } else {
      auto holder = std::make_unique<TJSONObject>();
      holder->AddPair("k", std::move(child));
      innermost->Add(std::move(holder));
    }
    innermost = next;
  }
  const std::string text = root->ToJSON();
  EXPECT_EQ(text.substr(0, 6), "[[{\"k\"");
  auto copy = root->Clone();
  EXPECT_EQ(copy->ToJSON().size(), text.size());
  // Frees both trees inside the test body, so an overflow while freeing would surface here.
  root.reset();
  copy.reset();
}

// Binary mode keeps line ends and invalid bytes as they are, since the parser must judge exactly
// those. A file that cannot be opened reads as empty text.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(JsonParser, AgreesWithTheConformanceSuite) {
  const std::filesystem::path dir =
      std::filesystem::path(RESTDESK_TEST_DATA_DIR) / "server/jsontestsuite/test_parsing";
  int accepted = 0, rejected = 0, either = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::string text = ReadFile(entry.path());
    auto value = TryParseJSONValue(text);
    // Files starting with y_ must be accepted and those with n_ refused. For other names both
    // outcomes are fine, and the parser only has to return.
    if (name.starts_with("y_")) {
      EXPECT_NE(value, nullptr) << name;
      if (value) { // what was accepted must write out as valid JSON again
        EXPECT_NE(TryParseJSONValue(value->ToJSON()), nullptr) << name;
      }
      ++accepted;
    } else if (name.starts_with("n_")) {
      EXPECT_EQ(value, nullptr) << name;
      ++rejected;
    } else {
      ++either;
    }
  }
  // The totals catch a missing or incomplete data directory, which would otherwise pass with few
  // or no files checked.
  EXPECT_EQ(accepted, 95);
  EXPECT_EQ(rejected, 188);
  EXPECT_EQ(either, 35);
}

} // namespace
} // namespace server
