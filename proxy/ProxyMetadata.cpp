/*
 * Turns the flat parameter table a host reports into a tree of classes, methods and parameters,
 * and answers questions about one method's parameters. LoadMetadata walks the rows once and opens
 * a class or method when the name differs from the row before. The counting and lookup methods
 * scan Parameters on each call, so no stored count can go stale.
 */
#include "proxy/ProxyMetadata.h"

#include <algorithm>

namespace proxy {

namespace {

bool StartsWithNoCase(const std::string& text, std::string_view prefix) {
  if (text.size() < prefix.size())
    return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(text[i]) != lower(prefix[i]))
      return false;
  }
  return true;
}

} // namespace

int TDSProxyMethod::InputCount() const {
  // An in/out parameter counts here and in OutputCount, so the two may add up to more than
  // ParameterCount; a result counts in neither.
  return static_cast<int>(std::count_if(Parameters.begin(), Parameters.end(), [](auto& p) {
    return p.ParameterDirection == server::dcIn || p.ParameterDirection == server::dcInOut;
  }));
}

int TDSProxyMethod::OutputCount() const {
  return static_cast<int>(std::count_if(Parameters.begin(), Parameters.end(), [](auto& p) {
    return p.ParameterDirection == server::dcOut || p.ParameterDirection == server::dcInOut;
  }));
}

const TDSProxyParameter* TDSProxyMethod::ReturnParameter() const {
  for (const auto& p : Parameters)
    if (p.ParameterDirection == server::dcReturn)
      return &p;
  return nullptr;
}

bool TDSProxyMethod::HasParametersWithUserType() const {
  return std::any_of(Parameters.begin(), Parameters.end(), [](auto& p) {
    return p.DataType == dbtype::Json && !StartsWithNoCase(p.TypeName, "TJSON");
  });
}

void TDSProxyMetadata::LoadMetadata(const server::TMethodParametersTable& table) {
  Classes.clear();
  TDSProxyClass* currentClass = nullptr;
  TDSProxyMethod* currentMethod = nullptr;
  for (const auto& row : table) {
    if (!currentClass || row.ServerClassName != currentClass->ProxyClassName) {
      currentClass = &Classes.emplace_back();
      currentClass->ProxyClassName = row.ServerClassName;
      // Without this reset, a class whose first method is named like the last one of the class
      // before would add its parameters to that earlier method.
      currentMethod = nullptr;
    }
    if (!currentMethod || row.MethodName != currentMethod->ProxyMethodName) {
      // Added before the type check below, so a method with neither parameters nor result still
      // appears.
      currentMethod = &currentClass->Methods.emplace_back();
      currentMethod->ProxyMethodName = row.MethodName;
      currentMethod->MethodAlias = row.MethodAlias;
      currentMethod->Answers = row.Answers;
    }
    // The result row of a method without result carries no type.
    if (!row.DBType || *row.DBType == dbtype::Unknown)
      continue;
    TDSProxyParameter& parameter = currentMethod->Parameters.emplace_back();
    parameter.ParameterName = row.Name.value_or(std::string());
    parameter.ParameterDirection = row.DBParameterDirection;
    parameter.DataType = *row.DBType;
    parameter.TypeName = row.ParameterTypeName;
    parameter.TypeUnit = row.ParameterTypeUnit;
  }
}

} // namespace proxy
