/*
 * Checks the rules that give a described type its numeric code and its reported name, and that
 * recognise value objects. The two helpers build the descriptions, one from a name alone and one
 * from a class ancestry. A table of rows then runs through DataTypeCode, each with its parameter
 * mode, since the mode can decide whether there is a code.
 */
#include "server/TypeRules.h"

#include <gtest/gtest.h>

namespace server {
namespace {

// Leaves the unit and the ancestry empty, so that only rules going by name can apply.
TTypeInfo Named(const char* name) {
  return {name, {}, {}};
}
// The ancestry runs from the class itself up to its root and must not be empty, as its front
// becomes the name. Braced values are evaluated in order, so the name is read before the vector is
// moved.
TTypeInfo Class(std::vector<std::string> ancestry) {
  return {ancestry.front(), "Unit", std::move(ancestry)};
}

TEST(TypeRules, DataTypeCodes) {
  struct Case {
    const char* Name;
    TTypeInfo Type;
    TParamMode Mode;
    // Empty where the type has no code in that mode: WideString gives 26 as In but none as Var or
    // Out.
    std::optional<int> Expected;
  };
  // Some rows pin down precedence: TOdd descends from both a reader and a connection and gets 23,
  // not 34.
  const Case cases[] = {
      {"string", Named("string"), TParamMode::In, 26},
      {"String any case", Named("STRING"), TParamMode::Var, 26},
      {"UnicodeString", Named("UnicodeString"), TParamMode::In, 26},
      {"WideString in", Named("WideString"), TParamMode::In, 26},
      {"WideString var", Named("WideString"), TParamMode::Var, std::nullopt},
      {"WideString out", Named("WideString"), TParamMode::Out, std::nullopt},
      {"AnsiString", Named("AnsiString"), TParamMode::In, 1},
      {"Integer", Named("Integer"), TParamMode::In, 6},
      {"int", Named("int"), TParamMode::In, 6},
      {"bool", Named("bool"), TParamMode::In, 4},
      {"double", Named("double"), TParamMode::In, 7},
      {"unsigned char", Named("unsigned char"), TParamMode::In, 29},
      {"LongWord", Named("LongWord"), TParamMode::Out, 13},
      {"unsigned", Named("unsigned"), TParamMode::In, 13},
      {"UInt64", Named("UInt64"), TParamMode::Var, 19},
      {"TDateTime", Named("TDateTime"), TParamMode::In, 11},
      {"TJSONNull by name", Named("TJSONNull"), TParamMode::In, 37},
      {"OleVariant by name", Named("OleVariant"), TParamMode::In, 35},
      {"unknown name", Named("Cardinal"), TParamMode::In, std::nullopt},
      {"reader", Class({"TDBReader", "TObject"}), TParamMode::In, 23},
      {"named TDataSet", Class({"TDataSet", "TObject"}), TParamMode::In, 23},
      {"connection", Class({"TDBConnection", "TObject"}), TParamMode::In, 34},
      {"stream", Class({"TMemoryStream", "TStream", "TObject"}), TParamMode::In, 33},
      {"wide string value object", Class({"TDBWideStringValue", "TDBWritableValue", "TObject"}),
       TParamMode::In, 26},
      {"int32 value object", Class({"TDBInt32Value", "TDBWritableValue"}), TParamMode::In, 6},
      {"JSON array", Class({"TJSONArray", "TJSONValue", "TObject"}), TParamMode::In, 37},
      {"callback", Class({"TDBCallback", "TObject"}), TParamMode::In, 38},
      {"reader before connection", Class({"TOdd", "TDBReader", "TDBConnection"}), TParamMode::In,
       23},
      {"class named OleVariant", Class({"OleVariant"}), TParamMode::In, 35},
      {"any other class", Class({"TObject"}), TParamMode::Out, 37},
  };
  // A mismatch is reported under its row's name and the loop goes on, so one run shows all wrong
  // rows.
  for (const auto& c : cases)
    EXPECT_EQ(DataTypeCode(c.Type, c.Mode), c.Expected) << c.Name;
}

TEST(TypeRules, ReportedNamesAndValueObjects) {
  EXPECT_EQ(ReportedTypeName("int"), "Integer");
  EXPECT_EQ(ReportedTypeName("unsigned"), "LongWord");
  EXPECT_EQ(ReportedTypeName("UnicodeString"), "String");
  EXPECT_EQ(ReportedTypeName("string"), "string");
  EXPECT_TRUE(IsValueObjectType(Class({"TDBInt32Value", "TDBWritableValue", "TObject"})));
  EXPECT_FALSE(IsValueObjectType(Class({"TDBReader", "TObject"})));
  EXPECT_FALSE(IsValueObjectType(Named("Integer")));
}

} // namespace
} // namespace server
