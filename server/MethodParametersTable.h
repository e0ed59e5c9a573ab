#pragma once
// The host's metadata table: one row per parameter of every exposed method and one
// row for each method's result, in class order, then method order. Proxies are built
// from it.

#include <optional>
#include <string>
#include <vector>

namespace server {

// Parameter direction codes.
enum TDirectionCode : int { dcIn = 1, dcOut = 2, dcInOut = 3, dcReturn = 4 };

// A status a method declares it may answer besides success, for the interface's
// descriptions.
struct TDeclaredAnswer {
  int StatusCode = 0;
  std::string Description;
};

struct TMethodParameterRow {
  std::string MethodAlias;     // "TServerMethods1.EchoString"
  std::string ServerClassName; // "TServerMethods1"
  std::string MethodName;      // "EchoString"
  std::optional<std::string> Name; // parameter name; none in a result row
  std::string ParameterTypeName;   // declared type name, e.g. "string"
  std::string ParameterTypeUnit;   // declaring module of a class type, else empty
  int ParameterDirection = dcIn;
  std::optional<int> DBType;       // data type code; none in the result row of a method without result
  int DBParameterDirection = dcIn;
  std::vector<TDeclaredAnswer> Answers; // the method's, repeated on each of its rows
};

using TMethodParametersTable = std::vector<TMethodParameterRow>;

} // namespace server
