#pragma once
// The object model a proxy writer reads: classes, their methods and the methods'
// parameters, in the order the host reports them.

#include <string>
#include <vector>

#include "server/MethodParametersTable.h"
#include "server/TypeRules.h"

namespace proxy {

// Data type codes, as the host assigns them.
namespace dbtype = server::dbtype;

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
  std::vector<server::TDeclaredAnswer> Answers; // statuses it declares besides success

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
