/*
 * Maps a declared parameter or result type to a numeric data type code. DataTypeCode splits on
 * whether the type has an ancestry: class types are matched by their ancestors' names, everything
 * else by its own name. The name path first passes through ReportedTypeName, so a C-style spelling
 * and its substitute end at the same code. Only the name path can come back empty; a class that
 * matches nothing becomes Json.
 */
#include "server/TypeRules.h"

#include <algorithm>
#include <utility>

#include "server/UnicodeText.h"

namespace server {

// Ancestry starts with the type's own name, so a class counts as deriving from itself. The
// comparison is exact in case, and a type with empty ancestry gives false for every name.
bool TTypeInfo::DerivesFrom(std::string_view className) const {
  return std::find(Ancestry.begin(), Ancestry.end(), className) != Ancestry.end();
}

std::string ReportedTypeName(std::string_view declaredName) {
  static const std::pair<std::string_view, std::string_view> Substitutions[] = {
      {"UnicodeString", "String"}, {"short", "SmallInt"},       {"bool", "Boolean"},
      {"__int64", "Int64"},        {"float", "Single"},         {"double", "Double"},
      {"int", "Integer"},          {"unsigned short", "Word"},  {"unsigned long", "DWord"},
      {"unsigned char", "Byte"},   {"signed char", "ShortInt"}, {"unsigned", "LongWord"},
  };
  // Matches are exact in case and cover the whole name: "int" becomes "Integer", while "Int" is
  // returned unchanged.
  for (const auto& [from, to] : Substitutions)
    if (declaredName == from)
      return std::string(to);
  return std::string(declaredName);
}

namespace {

std::optional<int> ClassTypeCode(const TTypeInfo& type) {
  // The first match wins, so the order of this table is part of the rule.
  static const std::pair<std::string_view, int> ByAncestor[] = {
      {"TDBWideStringValue", dbtype::WideString},
      {"TDBAnsiStringValue", dbtype::ZString},
      {"TDBReader", dbtype::Table},
  };
  for (const auto& [ancestor, code] : ByAncestor)
    if (type.DerivesFrom(ancestor))
      return code;
  // These two match by the type's own name, so a descendant of either goes on to the table below
  // and may end as Json.
  if (type.Name == "TDataSet" || type.Name == "TParams")
    return dbtype::Table;
  static const std::pair<std::string_view, int> ByLaterAncestor[] = {
      {"TDBConnection", dbtype::Connection},
      {"TStream", dbtype::BinaryStream},
      {"TDBUInt8Value", dbtype::UInt8},
      {"TDBInt8Value", dbtype::Int8},
      {"TDBUInt16Value", dbtype::UInt16},
      {"TDBInt16Value", dbtype::Int16},
      {"TDBInt32Value", dbtype::Int32},
      {"TDBInt64Value", dbtype::Int64},
      {"TDBSingleValue", dbtype::Single},
      {"TDBDoubleValue", dbtype::Double},
      {"TDBBcdValue", dbtype::Bcd},
      {"TDBTimeValue", dbtype::Time},
      {"TDBDateValue", dbtype::Date},
      {"TDBTimeStampValue", dbtype::TimeStamp},
      {"TDBTimeStampOffsetValue", dbtype::TimeStampOffset},
      {"TDBBooleanValue", dbtype::Bool},
      {"TDBReaderValue", dbtype::Table},
      {"TDBConnectionValue", dbtype::Connection},
      {"TDBJSONValue", dbtype::Json},
      {"TJSONValue", dbtype::Json},
      {"TDBCallback", dbtype::Callback},
      {"TDBStreamValue", dbtype::BinaryStream},
  };
  for (const auto& [ancestor, code] : ByLaterAncestor)
    if (type.DerivesFrom(ancestor))
      return code;
  if (type.Name == "OleVariant")
    return dbtype::Variant;
  // The fallback means a class type is never left without a code.
  return dbtype::Json;
}

// Upper-casing comes after the substitution, so "unsigned" becomes "LongWord", then "LONGWORD",
// which gives UInt32 (13).
std::optional<int> NamedTypeCode(std::string_view name, TParamMode mode) {
  const std::string upper = UpperCase(ReportedTypeName(name));
  // The one name whose answer depends on mode: by Var or Out it has no code, whereas "String"
  // gives the same WideString code in every mode.
  if (upper == "WIDESTRING")
    return mode == TParamMode::In ? std::optional<int>(dbtype::WideString) : std::nullopt;
  static const std::pair<std::string_view, int> ByName[] = {
      {"INTEGER", dbtype::Int32},      {"ANSISTRING", dbtype::ZString},
      {"STRING", dbtype::WideString},  {"TDATETIME", dbtype::DateTime},
      {"CURRENCY", dbtype::Currency},  {"TDBTIME", dbtype::Time},
      {"TDBDATE", dbtype::Date},       {"DOUBLE", dbtype::Double},
      {"SINGLE", dbtype::Single},      {"INT64", dbtype::Int64},
      {"BYTE", dbtype::UInt8},         {"SHORTINT", dbtype::Int8},
      {"WORD", dbtype::UInt16},        {"SMALLINT", dbtype::Int16},
      // The unsigned 32- and 64-bit widths have codes but no name in the older rules.
      {"LONGWORD", dbtype::UInt32},    {"UINT64", dbtype::UInt64},
      {"BOOLEAN", dbtype::Bool},       {"TJSONVALUE", dbtype::Json},
      {"TJSONOBJECT", dbtype::Json},   {"TJSONARRAY", dbtype::Json},
      {"TJSONSTRING", dbtype::Json},   {"TJSONNUMBER", dbtype::Json},
      {"TJSONTRUE", dbtype::Json},     {"TJSONFALSE", dbtype::Json},
      {"TJSONNULL", dbtype::Json},     {"TDBCALLBACK", dbtype::Callback},
      {"OLEVARIANT", dbtype::Variant},
  };
  for (const auto& [typeName, code] : ByName)
    if (upper == typeName)
      return code;
  return std::nullopt;
}

} // namespace

// The mode has no effect on class types.
std::optional<int> DataTypeCode(const TTypeInfo& type, TParamMode mode) {
  if (type.IsClass())
    return ClassTypeCode(type);
  return NamedTypeCode(type.Name, mode);
}

bool IsValueObjectType(const TTypeInfo& type) {
  return type.DerivesFrom("TDBWritableValue");
}

} // namespace server
