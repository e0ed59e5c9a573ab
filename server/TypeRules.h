#pragma once
// How the host turns the declared type of a parameter or result into the data type
// code and the type name it reports. A type without a code makes its method
// unexposed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server {

// Data type codes.
namespace dbtype {
inline constexpr int Unknown = 0;
inline constexpr int ZString = 1;
inline constexpr int Date = 2;
inline constexpr int Blob = 3;
inline constexpr int Bool = 4;
inline constexpr int Int16 = 5;
inline constexpr int Int32 = 6;
inline constexpr int Double = 7;
inline constexpr int Bcd = 8;
inline constexpr int Bytes = 9;
inline constexpr int Time = 10;
inline constexpr int DateTime = 11;
inline constexpr int UInt16 = 12;
inline constexpr int UInt32 = 13;
inline constexpr int VarBytes = 15;
inline constexpr int Int64 = 18;
inline constexpr int UInt64 = 19;
inline constexpr int Array = 21;
inline constexpr int ArrayType = Array;
inline constexpr int Table = 23;
inline constexpr int TimeStamp = 24;
inline constexpr int Currency = 25;
inline constexpr int WideString = 26;
inline constexpr int Single = 27;
inline constexpr int Int8 = 28;
inline constexpr int UInt8 = 29;
// No declared type maps to these; proxies still know them.
inline constexpr int Unnamed30 = 30;
inline constexpr int Unnamed31 = 31;
inline constexpr int BinaryStream = 33;
inline constexpr int Connection = 34;
inline constexpr int Variant = 35;
inline constexpr int TimeStampOffset = 36;
inline constexpr int Json = 37;
inline constexpr int Callback = 38;
} // namespace dbtype

// A declared type as written in a server class.
struct TTypeInfo {
  std::string Name; // as declared, e.g. "string", "Integer", "TJSONArray"
  std::string Unit; // module that declares a class type; empty for other types
  // A class type's own name and its ancestors' names, nearest first; empty for other types.
  std::vector<std::string> Ancestry;

  bool IsClass() const { return !Ancestry.empty(); }
  bool DerivesFrom(std::string_view className) const;
};

// How a parameter is declared.
enum class TParamMode { In, Var, Out };

// The declared name after the substitutions of C-style names ("int" to "Integer", ...).
std::string ReportedTypeName(std::string_view declaredName);

// The data type code of a parameter (or, with TParamMode::In, of a result); none when
// the host cannot carry the type.
std::optional<int> DataTypeCode(const TTypeInfo& type, TParamMode mode = TParamMode::In);

// A class holding one typed value, passed in and out by reference.
bool IsValueObjectType(const TTypeInfo& type);

} // namespace server
