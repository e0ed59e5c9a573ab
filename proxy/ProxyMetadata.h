#pragma once
// The object model a proxy writer reads: classes, their methods and the methods'
// parameters, in the order the host reports them.

#include <string>
#include <vector>

#include "server/MethodParametersTable.h"

namespace proxy {

// Data type codes the host assigns to parameters and results.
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
inline constexpr int ArrayType = 21;
inline constexpr int Table = 23;
inline constexpr int TimeStamp = 24;
inline constexpr int Currency = 25;
inline constexpr int WideString = 26;
inline constexpr int Single = 27;
inline constexpr int Int8 = 28;
inline constexpr int UInt8 = 29;
inline constexpr int Unnamed30 = 30;
inline constexpr int Unnamed31 = 31;
inline constexpr int BinaryStream = 33;
inline constexpr int Connection = 34;
inline constexpr int Variant = 35;
inline constexpr int TimeStampOffset = 36;
inline constexpr int Json = 37;
inline constexpr int Callback = 38;
} // namespace dbtype

struct TDSProxyParameter {
  std::string ParameterName;
  int ParameterDirection = server::dcIn;
  int DataType = dbtype::Unknown;
  std::string TypeName;
  std::string TypeUnit;
};

class TDSProxyMethod {
public:
  std::string ProxyMethodName;
  std::string MethodAlias;
  std::vector<TDSProxyParameter> Parameters; // declaration order, the result last

  // All parameters, the result included.
  int ParameterCount() const { return static_cast<int>(Parameters.size()); }
  // In and in/out parameters.
  int InputCount() const;
  // Out and in/out parameters.
  int OutputCount() const;
  bool HasReturnValue() const { return ReturnParameter() != nullptr; }
  // The parameter with the result direction, or null.
  const TDSProxyParameter* ReturnParameter() const;
  // Some parameter is a JSON value whose type is not one of the TJSON classes.
  bool HasParametersWithUserType() const;
};

class TDSProxyClass {
public:
  std::string ProxyClassName;
  std::vector<TDSProxyMethod> Methods; // in the host's order
};

class TDSProxyMetadata {
public:
  std::vector<TDSProxyClass> Classes; // in the host's order

  // Replaces the model by the table's content. Only consecutive rows are grouped: a
  // class (or method) starts wherever the class (or method) name changes.
  void LoadMetadata(const server::TMethodParametersTable& table);
};

} // namespace proxy
