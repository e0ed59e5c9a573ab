/*
 * Lets a test describe a method by TParam values and an optional TResult, which AddMethod flattens
 * into rows at the end of a table, so the order of calls fixes the order of classes and methods.
 * ProgramTable builds the complete host table this way, and FeedTable places a table behind a
 * provider so that its loader works without a host. The file helpers move bytes unchanged, and a
 * scratch directory lives as long as its object. Functions and constants are inline so that
 * several test sources can include this header.
 */
#pragma once
// Shared pieces of the proxy tests: hand-made method-parameter tables, the table of
// this program's host, a scratch directory and file helpers.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "proxy/MetaDataProvider.h"
#include "server/MethodParametersTable.h"

namespace proxytest {

using server::TMethodParametersTable;

// The constructor lets a braced list stand for a parameter. With three values it is an input
// without a unit; a unit can be given only after a direction.
struct TParam {
  TParam(std::string name, std::string typeName, int dbType, int direction = server::dcIn,
         std::string unit = {})
      : Name(std::move(name)), TypeName(std::move(typeName)), DBType(dbType), Direction(direction),
        Unit(std::move(unit)) {}
  std::string Name;
  std::string TypeName;
  int DBType;
  int Direction;
  std::string Unit;
};

// A method without a result is normally written as nullopt. A TResult with DBType 0 spells out the
// same case as an explicit row.
struct TResult {
  std::string TypeName;
  int DBType;
  std::string Unit;
};

// Appends the rows of one method: its parameters, then its result row.
inline void AddMethod(TMethodParametersTable& table, const std::string& className,
                      const std::string& methodName, const std::vector<TParam>& params,
                      std::optional<TResult> result) {
  for (const auto& p : params) {
    server::TMethodParameterRow row;
    row.MethodAlias = className + "." + methodName;
    row.ServerClassName = className;
    row.MethodName = methodName;
    row.Name = p.Name;
    row.ParameterTypeName = p.TypeName;
    row.ParameterTypeUnit = p.Unit;
    row.ParameterDirection = p.Direction;
    row.DBType = p.DBType;
    // Both direction columns get the same value. A test that needs them to differ edits the row
    // after this call.
    row.DBParameterDirection = p.Direction;
    table.push_back(row);
  }
  // Written for every method, so n parameters make n + 1 rows: EchoString takes two. Without it, a
  // method with no parameters would leave no trace in the table.
  server::TMethodParameterRow row;
  row.MethodAlias = className + "." + methodName;
  row.ServerClassName = className;
  row.MethodName = methodName;
  row.ParameterDirection = server::dcReturn;
  row.DBParameterDirection = server::dcReturn;
  // Without a result, the type columns keep the row's defaults and only the direction marks the
  // row.
  if (result) {
    row.ParameterTypeName = result->TypeName;
    row.ParameterTypeUnit = result->Unit;
    row.DBType = result->DBType;
  }
  table.push_back(row);
}

inline TParam Str(const std::string& name) {
  return {name, "string", 26};
}
inline TParam Int(const std::string& name) {
  return {name, "Integer", 6};
}
// The direction is spelled out because the unit follows it in the argument list.
inline TParam Reader(const std::string& name) {
  return {name, "TDBReader", 23, 1, "DBCommon"};
}
// The type name can be varied while code and unit stay the same, for example "tjsonArray" to test
// how names are compared.
inline TParam Json(const std::string& name, const std::string& type = "TJSONValue",
                   int direction = server::dcIn) {
  return {name, type, 37, direction, "DBJSON"};
}
// Shares code 37 with Json; only the type name and unit tell the two apart, which is what the
// user-type check relies on.
inline TParam Obj(const std::string& name, int direction = server::dcIn) {
  return {name, "TObject", 37, direction, "System"};
}
inline TParam Callback(const std::string& name) {
  return {name, "TDBCallback", 38, server::dcIn, "DBJSON"};
}
// Static tables such as DerivedCases copy these constants before main. That works because this
// header is included above them, so the constants are initialized first.
inline const TResult StrResult{"string", 26, ""};
inline const TResult BoolResult{"Boolean", 4, ""};
inline const TResult ReaderResult{"TDBReader", 23, "DBCommon"};

// The 13 methods both built-in classes inherit, in table order.
inline void AddInheritedAdminMethods(TMethodParametersTable& t, const std::string& c) {
  // Only the class name differs between the two callers. A method added here raises both the 31
  // and the 16 that the metadata test expects.
  AddMethod(t, c, "GetDSServerName", {}, StrResult);
  AddMethod(t, c, "ConsumeClientChannel",
            {Str("ChannelName"), Str("ClientManagerId"), Str("CallbackId"), Str("SecurityToken"),
             Json("ResponseData")},
            TResult{"TJSONValue", 37, "DBJSON"});
  // Timeout comes before the last parameter here, but after it in ConnectClientChannelTimeout.
  // Parameter order is part of the data, so keep the two as they are.
  AddMethod(t, c, "ConsumeClientChannelTimeout",
            {Str("ChannelName"), Str("ClientManagerId"), Str("CallbackId"), Str("SecurityToken"),
             Int("Timeout"), Json("ResponseData")},
            TResult{"TJSONValue", 37, "DBJSON"});
  AddMethod(t, c, "ConnectClientChannel",
            {Str("ChannelName"), Str("ChannelId"), Str("CallbackId"), Str("SecurityToken"),
             Callback("ChannelCallback")},
            BoolResult);
  AddMethod(t, c, "ConnectClientChannelTimeout",
            {Str("ChannelName"), Str("ChannelId"), Str("CallbackId"), Str("SecurityToken"),
             Callback("ChannelCallback"), Int("Timeout")},
            BoolResult);
  AddMethod(t, c, "CloseClientChannel",
            {Str("ChannelName"), Str("ChannelId"), Str("SecurityToken")}, BoolResult);
  AddMethod(t, c, "RegisterClientCallback",
            {Str("ChannelName"), Str("ChannelId"), Str("CallbackId"), Str("SecurityToken"),
             Callback("ChannelCallback")},
            BoolResult);
  AddMethod(t, c, "RegisterClientCallbackServer",
            {Str("ChannelName"), Str("ChannelId"), Str("CallbackId"), Str("SecurityToken")},
            BoolResult);
  AddMethod(t, c, "UnregisterClientCallback",
            {Str("ChannelName"), Str("ChannelId"), Str("CallbackId"), Str("SecurityToken")},
            BoolResult);
  AddMethod(t, c, "BroadcastToChannel", {Str("ChannelName"), Json("Msg")}, BoolResult);
  AddMethod(t, c, "BroadcastObjectToChannel", {Str("ChannelName"), Obj("Msg")}, BoolResult);
  // Json takes the type before the direction, so the default type name has to be repeated to mark
  // Response as an output.
  AddMethod(t, c, "NotifyCallback",
            {Str("ChannelName"), Str("ClientId"), Str("CallbackId"), Json("Msg"),
             Json("Response", "TJSONValue", server::dcOut)},
            BoolResult);
  AddMethod(t, c, "NotifyObject",
            {Str("ChannelName"), Str("ClientId"), Str("CallbackId"), Obj("Msg"),
             Obj("Response", server::dcOut)},
            BoolResult);
}

// What this program's host reports: DSAdmin (31), DSMetadata (16), TServerMethods1 (2).
inline TMethodParametersTable ProgramTable() {
  TMethodParametersTable t;
  // All rows of a class must stay together, since the metadata starts a new class whenever the
  // class name changes.
  const std::string a = "DSAdmin";
  AddMethod(t, a, "GetPlatformName", {}, StrResult);
  AddMethod(t, a, "ClearResources", {}, BoolResult);
  AddMethod(t, a, "FindPackages", {}, ReaderResult);
  AddMethod(t, a, "FindClasses", {Str("PackageName"), Str("ClassPattern")}, ReaderResult);
  AddMethod(t, a, "FindMethods", {Str("PackageName"), Str("ClassPattern"), Str("MethodPattern")},
            ReaderResult);
  // These four methods take a reader and return nothing, so each has one parameter once loaded.
  AddMethod(t, a, "CreateServerClasses", {Reader("ClassReader")}, std::nullopt);
  AddMethod(t, a, "DropServerClasses", {Reader("ClassReader")}, std::nullopt);
  AddMethod(t, a, "CreateServerMethods", {Reader("MethodReader")}, std::nullopt);
  AddMethod(t, a, "DropServerMethods", {Reader("MethodReader")}, std::nullopt);
  AddMethod(t, a, "GetServerClasses", {}, ReaderResult);
  AddMethod(t, a, "ListClasses", {}, TResult{"TJSONArray", 37, "DBJSON"});
  AddMethod(t, a, "DescribeClass", {Str("ClassName")}, TResult{"TJSONObject", 37, "DBJSON"});
  AddMethod(t, a, "ListMethods", {Str("ClassName")}, TResult{"TJSONArray", 37, "DBJSON"});
  AddMethod(t, a, "DescribeMethod", {Str("ServerMethodName")},
            TResult{"TJSONObject", 37, "DBJSON"});
  AddMethod(t, a, "GetServerMethods", {}, ReaderResult);
  AddMethod(t, a, "GetServerMethodParameters", {}, ReaderResult);
  AddMethod(t, a, "GetConnection", {Str("NewConName")}, TResult{"TDBConnection", 34, "DBCommon"});
  AddMethod(t, a, "GetDatabaseConnectionProperties", {}, ReaderResult);
  // Follows 18 methods of the class itself, which makes 31 and puts NotifyObject at index 30.
  AddInheritedAdminMethods(t, a);

  const std::string m = "DSMetadata";
  AddMethod(t, m, "GetProcedures", {Str("ProcedureNamePattern"), Str("ProcedureType")},
            ReaderResult);
  AddMethod(t, m, "GetProcedureParameters", {Str("ProcedureNamePattern")}, ReaderResult);
  AddMethod(t, m, "GetDatabase", {}, ReaderResult);
  // Three methods plus the shared 13 make 16.
  AddInheritedAdminMethods(t, m);

  AddMethod(t, "TServerMethods1", "EchoString", {Str("Value")}, StrResult);
  AddMethod(t, "TServerMethods1", "ReverseString", {Str("Value")}, StrResult);
  return t;
}

// A host stand-in: the provider only needs a non-null link when its table is fed.
inline server::TDSServer* FakeServer() {
  // Static, so the address stays valid after the return. Only the address may be used: there is no
  // TDSServer object behind it.
  static char placeholder;
  return reinterpret_cast<server::TDSServer*>(&placeholder);
}

// The lambda holds its own copy of the table, so each load sees the same rows and the caller's
// table may change or go away.
inline void FeedTable(proxy::TDSServerMetaDataProvider& provider, TMethodParametersTable table) {
  provider.SetServer(FakeServer());
  provider.SetTableSourceForTesting(
      [table](server::TDSServer&) -> std::optional<TMethodParametersTable> { return table; });
}

// Binary mode keeps line ends and byte order marks as they are on disk. A file that cannot be
// opened yields an empty string, not an error.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFile(const std::filesystem::path& path, const std::string& content) {
  // The temporary stream is closed at the end of this statement, so the content can be read back
  // as soon as the function returns. Existing content is replaced.
  std::ofstream(path, std::ios::binary) << content;
}

// "\n" to "\r\n", so expected texts can be written as plain raw strings.
inline std::string Crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Each line feed gets a carriage return, even one that already has it: "a\r\n" would become
    // "a\r\r\n". Pass text with plain line feeds only.
    if (c == '\n')
      out += '\r';
    out += c;
  }
  return out;
}

// A fresh directory under the system's temporary directory, removed afterwards.
class TScratchDir {
public:
  TScratchDir() {
    // A modifiable string is needed, because mkdtemp overwrites the six X characters in place with
    // a unique suffix.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "restdesk-proxy-XXXXXX").string();
    FPath = ::mkdtemp(pattern.data());
  }
  ~TScratchDir() {
    std::error_code ignored;
    // A test may have taken away write permission, and then the directory could not be emptied.
    // Owner rights are therefore added back first. The error_code overloads keep the destructor
    // from throwing.
    std::filesystem::permissions(FPath, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(FPath, ignored);
  }
  const std::filesystem::path& Path() const { return FPath; }
  // Ends in a slash, so a file name can be appended directly.
  std::string Dir() const { return FPath.string() + "/"; }

private:
  std::filesystem::path FPath;
};

} // namespace proxytest
