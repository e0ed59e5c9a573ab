/*
 * Checks both directions between JSON and TDBValue. AssignJSON converts a JSON argument to the
 * parameter type described by a TTypeInfo and throws EDSServerError when it cannot; ToJSONValue
 * turns a held value back into JSON. The tests go through text, numbers, booleans, JSON classes
 * and tables, and compare error messages word for word because they quote the offered value and
 * the type.
 */
#include "server/DBValue.h"

#include <gtest/gtest.h>

#include "server/DBTypes.h"
#include "server/ServerClass.h"

namespace server {
namespace {

const TTypeInfo StringType{"string", {}, {}};

// Binds into a throwaway target and returns the message of the failure, or "no error" when the
// value was accepted, so that an unexpected success shows up as a plain text difference.
std::string BindError(const TTypeInfo& type, const TJSONValue& value) {
  TDBValue target;
  try {
    AssignJSON(target, type, &value);
  } catch (const EDSServerError& e) {
    return e.what();
  }
  return "no error";
}

TEST(ArgumentBinding, StringParameterTakesScalarsByTheConversionRules) {
  struct Case {
    const char* Name;
    std::unique_ptr<TJSONValue> Value;
    const char16_t* Expected; // nullptr: stays null
  };
  // Numbers reach a string parameter in normalised form, not as written. They are rounded to
  // fifteen significant digits: 123456789012345678 has eighteen, so it turns into
  // 1.23456789012346E17. Small values stay fixed at 0.00001 but switch to an exponent at
  // 0.0000015. True becomes "-1".
  Case cases[] = {
      {"string", std::make_unique<TJSONString>("abc"), u"abc"},
      {"leading zeros", std::make_unique<TJSONNumber>("007"), u"7"},
      {"trailing zero", std::make_unique<TJSONNumber>("1.50"), u"1.5"},
      {"exponent", std::make_unique<TJSONNumber>("1e3"), u"1000"},
      {"negative", std::make_unique<TJSONNumber>("-2.50"), u"-2.5"},
      {"blanks and plus", std::make_unique<TJSONNumber>(" +12 "), u"12"},
      {"fifteen digits", std::make_unique<TJSONNumber>("0.1234567890123456789"),
       u"0.123456789012346"},
      {"large", std::make_unique<TJSONNumber>("123456789012345678"), u"1.23456789012346E17"},
      {"small fixed", std::make_unique<TJSONNumber>("0.00001"), u"0.00001"},
      {"small scientific", std::make_unique<TJSONNumber>("0.0000015"), u"1.5E-6"},
      {"negative zero", std::make_unique<TJSONNumber>("-0.0"), u"0"},
      {"true", std::make_unique<TJSONTrue>(), u"-1"},
      {"false", std::make_unique<TJSONFalse>(), u"0"},
      {"null", std::make_unique<TJSONNull>(), nullptr},
      {"no argument", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    TDBValue target;
    // The old text makes the null rows meaningful: they would fail if AssignJSON merely left the
    // target alone.
    target.SetString(u"previous");
    AssignJSON(target, StringType, c.Value.get());
    if (c.Expected) {
      // Stops the test before the next line would dereference a null pointer.
      ASSERT_NE(target.String(), nullptr) << c.Name;
      EXPECT_EQ(*target.String(), c.Expected) << c.Name;
    } else {
      EXPECT_TRUE(target.IsNull()) << c.Name;
    }
  }
}

TEST(ArgumentBinding, ObjectsAndArraysDoNotConvertToText) {
  TJSONArray array;
  array.Add("abc");
  // The type is declared as "string", but the message calls it WideString; the last check below
  // gets the same name from a type declared as "WideString".
  EXPECT_EQ(BindError(StringType, array),
            R"(Cannot convert JSON value ["abc"] input into WideString)");
  TJSONObject object;
  object.AddPair("a", std::make_unique<TJSONNumber>(int64_t{1}));
  EXPECT_EQ(BindError(StringType, object),
            R"(Cannot convert JSON value {"a":1} input into WideString)");
  EXPECT_EQ(BindError({"WideString", {}, {}}, TJSONArray()),
            "Cannot convert JSON value [] input into WideString");
}

TEST(ArgumentBinding, OtherParameterTypes) {
  const TTypeInfo integer{"Integer", {}, {}};
  const TTypeInfo boolean{"Boolean", {}, {}};
  TDBValue value;
  // The JSON number is destroyed at the end of this statement, so the value read afterwards must
  // not depend on it.
  AssignJSON(value, integer, std::make_unique<TJSONNumber>("42").get());
  EXPECT_EQ(*value.Integer(), 42);
  AssignJSON(value, integer, std::make_unique<TJSONString>(" -7 ").get());
  EXPECT_EQ(*value.Integer(), -7);
  // A fraction is refused, not rounded.
  EXPECT_EQ(BindError(integer, TJSONNumber("1.5")),
            "Cannot convert JSON value 1.5 input into Integer");
  // 3000000000 is above 2147483647, the largest 32-bit signed integer.
  EXPECT_EQ(BindError(integer, TJSONNumber("3000000000")),
            "Cannot convert JSON value 3000000000 input into Integer");
  // Letter case does not matter for boolean text, but words other than true and false, such as
  // "yes" below, are not taken.
  AssignJSON(value, boolean, std::make_unique<TJSONString>("TRUE").get());
  EXPECT_TRUE(*value.Boolean());
  AssignJSON(value, boolean, std::make_unique<TJSONNumber>("0").get());
  EXPECT_FALSE(*value.Boolean());
  EXPECT_EQ(BindError(boolean, TJSONString("yes")),
            R"(Cannot convert JSON value "yes" input into Boolean)");

  const TTypeInfo array = decl::TClassType<TJSONArray>::Info();
  const TTypeInfo anyJSON = decl::TClassType<TJSONValue>::Info();
  EXPECT_EQ(BindError(array, TJSONObject()), "Cannot convert JSON value {} input into TJSONArray");
  // For an array parameter null means no value, unlike the general JSON parameter further down.
  AssignJSON(value, array, std::make_unique<TJSONNull>().get());
  EXPECT_TRUE(value.IsNull());
  // A JSON parameter takes null as a value of its own.
  AssignJSON(value, anyJSON, std::make_unique<TJSONNull>().get());
  ASSERT_NE(value.Object(), nullptr);
  EXPECT_EQ(ToJSONValue(value)->ToJSON(), "null");
}

TEST(ArgumentBinding, TablesTravelInTheirJSONForm) {
  TDBReader table("T", {{"A", TDBColumnType::Text}, {"B", TDBColumnType::Int32}});
  table.AddRow({std::string("x\xC3\xA9"), 5});
  table.AddRow({std::monostate{}, std::monostate{}});
  const std::string text =
      R"({"table":"T","columns":["A","B"],"rows":[["x\u00E9",5],[null,null]]})";
  EXPECT_EQ(table.ToJSON()->ToJSON(), text);

  TDBValue value;
  // The text names the columns but not their types, and still the table read from it writes the
  // same text again.
  AssignJSON(value, decl::TClassType<TDBReader>::Info(), ParseJSONValue(text).get());
  EXPECT_EQ(ToJSONValue(value)->ToJSON(), text);
  EXPECT_EQ(BindError(decl::TClassType<TDBReader>::Info(), TJSONArray()),
            "Cannot convert JSON value [] input into TDBReader");
}

TEST(ArgumentBinding, OutputsBecomeJSON) {
  TDBValue value;
  EXPECT_EQ(ToJSONValue(value)->ToJSON(), "null");
  // The output escapes the slash as well as characters outside ASCII.
  value.SetString(u"a/\u00E9");
  EXPECT_EQ(ToJSONValue(value)->ToJSON(), R"("a\/\u00E9")");
  value.SetInteger(-3);
  EXPECT_EQ(ToJSONValue(value)->ToJSON(), "-3");
  value.SetBoolean(false);
  EXPECT_EQ(ToJSONValue(value)->ToJSON(), "false");
}

} // namespace
} // namespace server
