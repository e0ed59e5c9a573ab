#include "server/DSAdmin.h"

#include "server/DSServer.h"
#include "server/UnicodeText.h"

namespace server {

namespace {

constexpr const char* UnitName = "DSAdmin";

std::unique_ptr<TDBReader> MakeTable(std::string name, std::initializer_list<const char*> columns) {
  std::vector<TDBColumn> list;
  for (const char* column : columns)
    list.push_back({column, TDBColumnType::Text});
  return std::make_unique<TDBReader>(std::move(name), std::move(list));
}

const char* DirectionName(TDirectionCode direction) {
  switch (direction) {
  case dcOut:
    return "Out";
  case dcInOut:
    return "InOut";
  case dcReturn:
    return "Return";
  case dcIn:
    break;
  }
  return "In";
}

std::unique_ptr<TJSONObject> DescribeParameter(const char* direction, const std::string& type) {
  auto description = std::make_unique<TJSONObject>();
  description->AddPair("direction", std::make_unique<TJSONString>(direction));
  description->AddPair("type", std::make_unique<TJSONString>(type));
  return description;
}

} // namespace

// ---- Channel methods: callback channels are not offered ----

void TDSChannelBase::NotSupported(const char* methodName) const {
  throw EDSServerError(FClassName + "." + methodName + " is not supported by this server");
}

std::unique_ptr<TJSONValue> TDSChannelBase::ConsumeClientChannel(std::u16string, std::u16string,
                                                                 std::u16string, std::u16string,
                                                                 const TJSONValue*) {
  NotSupported("ConsumeClientChannel");
}

std::unique_ptr<TJSONValue>
TDSChannelBase::ConsumeClientChannelTimeout(std::u16string, std::u16string, std::u16string,
                                            std::u16string, int32_t, const TJSONValue*) {
  NotSupported("ConsumeClientChannelTimeout");
}

bool TDSChannelBase::ConnectClientChannel(std::u16string, std::u16string, std::u16string,
                                          std::u16string, const TDBCallback*) {
  NotSupported("ConnectClientChannel");
}

bool TDSChannelBase::ConnectClientChannelTimeout(std::u16string, std::u16string, std::u16string,
                                                 std::u16string, const TDBCallback*, int32_t) {
  NotSupported("ConnectClientChannelTimeout");
}

bool TDSChannelBase::CloseClientChannel(std::u16string, std::u16string, std::u16string) {
  NotSupported("CloseClientChannel");
}

bool TDSChannelBase::RegisterClientCallback(std::u16string, std::u16string, std::u16string,
                                            std::u16string, const TDBCallback*) {
  NotSupported("RegisterClientCallback");
}

bool TDSChannelBase::RegisterClientCallbackServer(std::u16string, std::u16string, std::u16string,
                                                  std::u16string) {
  NotSupported("RegisterClientCallbackServer");
}

bool TDSChannelBase::UnregisterClientCallback(std::u16string, std::u16string, std::u16string,
                                              std::u16string) {
  NotSupported("UnregisterClientCallback");
}

bool TDSChannelBase::BroadcastToChannel(std::u16string, const TJSONValue*) {
  NotSupported("BroadcastToChannel");
}

bool TDSChannelBase::BroadcastObjectToChannel(std::u16string, const TObject*) {
  NotSupported("BroadcastObjectToChannel");
}

bool TDSChannelBase::NotifyCallback(std::u16string, std::u16string, std::u16string,
                                    const TJSONValue*, std::unique_ptr<TJSONValue>*) {
  NotSupported("NotifyCallback");
}

bool TDSChannelBase::NotifyObject(std::u16string, std::u16string, std::u16string, const TObject*,
                                  std::unique_ptr<TObject>*) {
  NotSupported("NotifyObject");
}

const TServerClass& TDSChannelBase::ServerClass() {
  using T = TDSChannelBase;
  static const TServerClass Class =
      DeclareServerClass<T>("TDSChannelBase", UnitName)
          .Method<&T::ConsumeClientChannel>("ConsumeClientChannel", "ChannelName",
                                            "ClientManagerId", "CallbackId", "SecurityToken",
                                            "ResponseData")
          .NotOffered()
          .Method<&T::ConsumeClientChannelTimeout>("ConsumeClientChannelTimeout", "ChannelName",
                                                   "ClientManagerId", "CallbackId", "SecurityToken",
                                                   "Timeout", "ResponseData")
          .NotOffered()
          .Method<&T::ConnectClientChannel>("ConnectClientChannel", "ChannelName", "ChannelId",
                                            "CallbackId", "SecurityToken", "ChannelCallback")
          .NotOffered()
          .Method<&T::ConnectClientChannelTimeout>("ConnectClientChannelTimeout", "ChannelName",
                                                   "ChannelId", "CallbackId", "SecurityToken",
                                                   "ChannelCallback", "Timeout")
          .NotOffered()
          .Method<&T::CloseClientChannel>("CloseClientChannel", "ChannelName", "ChannelId",
                                          "SecurityToken")
          .NotOffered()
          .Method<&T::RegisterClientCallback>("RegisterClientCallback", "ChannelName", "ChannelId",
                                              "CallbackId", "SecurityToken", "ChannelCallback")
          .NotOffered()
          .Method<&T::RegisterClientCallbackServer>("RegisterClientCallbackServer", "ChannelName",
                                                    "ChannelId", "CallbackId", "SecurityToken")
          .NotOffered()
          .Method<&T::UnregisterClientCallback>("UnregisterClientCallback", "ChannelName",
                                                "ChannelId", "CallbackId", "SecurityToken")
          .NotOffered()
          .Method<&T::BroadcastToChannel>("BroadcastToChannel", "ChannelName", "Msg")
          .NotOffered()
          .Method<&T::BroadcastObjectToChannel>("BroadcastObjectToChannel", "ChannelName", "Msg")
          .NotOffered()
          .Method<&T::NotifyCallback>("NotifyCallback", "ChannelName", "ClientId", "CallbackId",
                                      "Msg", "Response")
          .NotOffered()
          .Method<&T::NotifyObject>("NotifyObject", "ChannelName", "ClientId", "CallbackId", "Msg",
                                    "Response")
          .NotOffered();
  return Class;
}

// ---- Shared by both built-in classes ----

std::u16string TDSAdminBase::GetDSServerName() {
  return Utf8ToUtf16(Tables().ServerName());
}

const TServerClass& TDSAdminBase::ServerClass() {
  using T = TDSAdminBase;
  static const TServerClass Class = DeclareServerClass<T>("TDSAdminBase", UnitName)
                                        .Inherits(TDSChannelBase::ServerClass())
                                        .Method<&T::GetDSServerName>("GetDSServerName");
  return Class;
}

// ---- DSAdmin ----

std::string BuildPlatformName() {
#if defined(_WIN64)
  return "win64";
#elif defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return sizeof(void*) == 8 ? "osx64" : "osx32";
#elif defined(__ANDROID__)
  return sizeof(void*) == 8 ? "android64" : "android";
#elif defined(__linux__)
  return sizeof(void*) == 8 ? "linux64" : "linux32";
#else
  return "unknown";
#endif
}

std::u16string DSAdmin::GetPlatformName() {
  return Utf8ToUtf16(BuildPlatformName());
}

// Nothing is cached between calls, so there is nothing to clear.
bool DSAdmin::ClearResources() {
  return true;
}

std::unique_ptr<TDBReader> DSAdmin::FindPackages() {
  NotSupported("FindPackages");
}

std::unique_ptr<TDBReader> DSAdmin::FindClasses(std::u16string, std::u16string) {
  NotSupported("FindClasses");
}

std::unique_ptr<TDBReader> DSAdmin::FindMethods(std::u16string, std::u16string, std::u16string) {
  NotSupported("FindMethods");
}

void DSAdmin::CreateServerClasses(const TDBReader*) {
  NotSupported("CreateServerClasses");
}
void DSAdmin::DropServerClasses(const TDBReader*) {
  NotSupported("DropServerClasses");
}
void DSAdmin::CreateServerMethods(const TDBReader*) {
  NotSupported("CreateServerMethods");
}
void DSAdmin::DropServerMethods(const TDBReader*) {
  NotSupported("DropServerMethods");
}

// Null for no rule, as the tables have always shown it.
static TDBCell RoleNameOf(const TRoleRule& rule) {
  if (rule.Empty())
    return std::monostate{};
  return rule.Text();
}

std::unique_ptr<TDBReader> DSAdmin::GetServerClasses() {
  auto table = MakeTable("ClassTable", {"PackageName", "ClassName", "RoleName", "LifeCycle"});
  for (const auto& entry : Tables().Classes())
    table->AddRow(
        {std::monostate{}, entry->ClassName, RoleNameOf(entry->Class->Roles()), entry->LifeCycle});
  return table;
}

std::unique_ptr<TJSONArray> DSAdmin::ListClasses() {
  auto list = std::make_unique<TJSONArray>();
  for (const auto& entry : Tables().Classes())
    list->Add(entry->ClassName);
  return list;
}

std::unique_ptr<TJSONObject> DSAdmin::DescribeClass(std::u16string ClassName) {
  auto result = std::make_unique<TJSONObject>();
  const TClassEntry* entry = Tables().FindClass(Utf16ToUtf8(ClassName));
  if (!entry) {
    result->AddPair(std::move(ClassName), std::make_unique<TJSONNull>());
    return result;
  }
  auto methods = std::make_unique<TJSONArray>();
  for (const auto& method : Tables().Methods())
    if (method->Class == entry)
      methods->Add(method->Alias);
  auto description = std::make_unique<TJSONObject>();
  description->AddPair("LifeCycle", std::make_unique<TJSONString>(entry->LifeCycle));
  description->AddPair("methods", std::move(methods));
  result->AddPair(std::move(ClassName), std::move(description));
  return result;
}

std::unique_ptr<TJSONArray> DSAdmin::ListMethods(std::u16string ClassName) {
  const std::string prefix =
      ClassName.empty() ? std::string() : UpperCase(Utf16ToUtf8(ClassName)) + ".";
  auto list = std::make_unique<TJSONArray>();
  for (const auto& method : Tables().Methods())
    if (method->SearchKey.starts_with(prefix))
      list->Add(method->Alias);
  return list;
}

std::unique_ptr<TJSONObject> DSAdmin::DescribeMethod(std::u16string ServerMethodName) {
  auto result = std::make_unique<TJSONObject>();
  const TMethodEntry* method = Tables().FindByKey(UpperCase(Utf16ToUtf8(ServerMethodName)));
  if (!method) {
    result->AddPair(std::move(ServerMethodName), std::make_unique<TJSONNull>());
    return result;
  }
  auto description = std::make_unique<TJSONObject>();
  for (const auto& param : method->Params) {
    if (param.Direction == dcReturn)
      description->AddPair("Result", DescribeParameter("Return", param.TypeName));
    else
      description->AddPair(param.Name,
                           DescribeParameter(DirectionName(param.Direction), param.TypeName));
  }
  result->AddPair(std::move(ServerMethodName), std::move(description));
  return result;
}

std::unique_ptr<TDBReader> DSAdmin::GetServerMethods() {
  auto table =
      MakeTable("MethodTable", {"MethodAlias", "ServerClassName", "MethodName", "RoleName"});
  for (const auto& method : Tables().Methods())
    table->AddRow({method->Alias, method->Class->ClassName, method->MethodName,
                   RoleNameOf(method->Decl->Roles)});
  return table;
}

std::unique_ptr<TDBReader> DSAdmin::GetServerMethodParameters() {
  std::vector<TDBColumn> columns = {
      {"MethodAlias", TDBColumnType::Text},
      {"ServerClassName", TDBColumnType::Text},
      {"MethodName", TDBColumnType::Text},
      {"Name", TDBColumnType::Text},
      {"ParameterTypeName", TDBColumnType::Text},
      {"ParameterTypeUnit", TDBColumnType::Text},
      {"ParameterDirection", TDBColumnType::Int32},
      {"DBType", TDBColumnType::Int32},
      {"DBParameterDirection", TDBColumnType::Int32},
  };
  auto table = std::make_unique<TDBReader>("MethodParametersTable", std::move(columns));
  for (const auto& row : Tables().MethodParameters()) {
    const bool noResult = !row.DBType && row.ParameterDirection == dcReturn;
    table->AddRow({row.MethodAlias, row.ServerClassName, row.MethodName,
                   row.Name ? TDBCell(*row.Name) : TDBCell(std::monostate{}),
                   noResult ? TDBCell(std::monostate{}) : TDBCell(row.ParameterTypeName),
                   noResult ? TDBCell(std::monostate{}) : TDBCell(row.ParameterTypeUnit),
                   row.ParameterDirection,
                   row.DBType ? TDBCell(*row.DBType) : TDBCell(std::monostate{}),
                   row.DBParameterDirection});
  }
  return table;
}

std::unique_ptr<TDBConnection> DSAdmin::GetConnection(std::u16string) {
  NotSupported("GetConnection");
}

std::unique_ptr<TDBReader> DSAdmin::GetDatabaseConnectionProperties() {
  NotSupported("GetDatabaseConnectionProperties");
}

const TServerClass& DSAdmin::ServerClass() {
  using T = DSAdmin;
  static const TServerClass Class =
      DeclareServerClass<T>("DSAdmin", UnitName)
          .Inherits(TDSAdminBase::ServerClass())
          .Factory([](const TDSServerTables& tables) { return std::make_unique<T>(tables); })
          .Method<&T::GetPlatformName>("GetPlatformName")
          .Method<&T::ClearResources>("ClearResources")
          .Method<&T::FindPackages>("FindPackages")
          .NotOffered()
          .Method<&T::FindClasses>("FindClasses", "PackageName", "ClassPattern")
          .NotOffered()
          .Method<&T::FindMethods>("FindMethods", "PackageName", "ClassPattern", "MethodPattern")
          .NotOffered()
          .Method<&T::CreateServerClasses>("CreateServerClasses", "ClassReader")
          .NotOffered()
          .Method<&T::DropServerClasses>("DropServerClasses", "ClassReader")
          .NotOffered()
          .Method<&T::CreateServerMethods>("CreateServerMethods", "MethodReader")
          .NotOffered()
          .Method<&T::DropServerMethods>("DropServerMethods", "MethodReader")
          .NotOffered()
          .Method<&T::GetServerClasses>("GetServerClasses")
          .Method<&T::ListClasses>("ListClasses")
          .Method<&T::DescribeClass>("DescribeClass", "ClassName")
          .Method<&T::ListMethods>("ListMethods", "ClassName")
          .Method<&T::DescribeMethod>("DescribeMethod", "ServerMethodName")
          .Method<&T::GetServerMethods>("GetServerMethods")
          .Method<&T::GetServerMethodParameters>("GetServerMethodParameters")
          .Method<&T::GetConnection>("GetConnection", "NewConName")
          .NotOffered()
          .Method<&T::GetDatabaseConnectionProperties>("GetDatabaseConnectionProperties")
          .NotOffered();
  return Class;
}

const TServerClass& DSAdmin::HiddenServerClass() {
  using T = DSAdmin;
  static const TServerClass Class =
      DeclareServerClass<T>("DSAdmin", UnitName)
          .Factory([](const TDSServerTables& tables) { return std::make_unique<T>(tables); })
          .Method<&T::DescribeMethod>("DescribeMethod", "ServerMethodName");
  return Class;
}

// ---- DSMetadata: database metadata, which this server does not offer ----

std::unique_ptr<TDBReader> DSMetadata::GetProcedures(std::u16string, std::u16string) {
  NotSupported("GetProcedures");
}

std::unique_ptr<TDBReader> DSMetadata::GetProcedureParameters(std::u16string) {
  NotSupported("GetProcedureParameters");
}

std::unique_ptr<TDBReader> DSMetadata::GetDatabase() {
  NotSupported("GetDatabase");
}

const TServerClass& DSMetadata::ServerClass() {
  using T = DSMetadata;
  static const TServerClass Class =
      DeclareServerClass<T>("DSMetadata", UnitName)
          .Inherits(TDSAdminBase::ServerClass())
          .Factory([](const TDSServerTables& tables) { return std::make_unique<T>(tables); })
          .Method<&T::GetProcedures>("GetProcedures", "ProcedureNamePattern", "ProcedureType")
          .NotOffered()
          .Method<&T::GetProcedureParameters>("GetProcedureParameters", "ProcedureNamePattern")
          .NotOffered()
          .Method<&T::GetDatabase>("GetDatabase")
          .NotOffered();
  return Class;
}

} // namespace server
