#pragma once
// The built-in server classes every host carries: DSAdmin, which describes the host's
// classes and methods, and DSMetadata. Callback channels work through the process's
// channel manager (server/ChannelManager.h), apart from the methods that take a callback
// object or send objects; those, packages and database connections are not offered by
// this server, and their methods raise "<Class>.<Method> is not supported by this server".
//
// Table results travel in the JSON form documented with TDBReader.

#include <cstdint>
#include <memory>
#include <string>

#include "hosting/Component.h"
#include "server/DBTypes.h"
#include "server/Json.h"
#include "server/ServerClass.h"

namespace server {

class TDSServerTables;

// The channel and callback methods both built-in classes share.
class TDSChannelBase : public hosting::TComponent {
public:
  // The class name is taken by value and moved into the field, so a literal from a derived
  // constructor costs one string. The tables are bound by reference and not copied, so they must
  // outlive this object.
  TDSChannelBase(const TDSServerTables& tables, std::string className)
      : FTables(tables), FClassName(std::move(className)) {}

  std::unique_ptr<TJSONValue> ConsumeClientChannel(std::u16string ChannelName,
                                                   std::u16string ClientManagerId,
                                                   std::u16string CallbackId,
                                                   std::u16string SecurityToken,
                                                   const TJSONValue* ResponseData);
  std::unique_ptr<TJSONValue>
  ConsumeClientChannelTimeout(std::u16string ChannelName, std::u16string ClientManagerId,
                              std::u16string CallbackId, std::u16string SecurityToken,
                              int32_t Timeout, const TJSONValue* ResponseData);
  bool ConnectClientChannel(std::u16string ChannelName, std::u16string ChannelId,
                            std::u16string CallbackId, std::u16string SecurityToken,
                            const TDBCallback* ChannelCallback);
  // Timeout comes last here, after the callback, whereas ConsumeClientChannelTimeout takes it
  // before the response data. Check the order when adding a call.
  bool ConnectClientChannelTimeout(std::u16string ChannelName, std::u16string ChannelId,
                                   std::u16string CallbackId, std::u16string SecurityToken,
                                   const TDBCallback* ChannelCallback, int32_t Timeout);
  bool CloseClientChannel(std::u16string ChannelName, std::u16string ChannelId,
                          std::u16string SecurityToken);
  bool RegisterClientCallback(std::u16string ChannelName, std::u16string ChannelId,
                              std::u16string CallbackId, std::u16string SecurityToken,
                              const TDBCallback* ChannelCallback);
  bool RegisterClientCallbackServer(std::u16string ChannelName, std::u16string ChannelId,
                                    std::u16string CallbackId, std::u16string SecurityToken);
  bool UnregisterClientCallback(std::u16string ChannelName, std::u16string ChannelId,
                                std::u16string CallbackId, std::u16string SecurityToken);
  bool BroadcastToChannel(std::u16string ChannelName, const TJSONValue* Msg);
  bool BroadcastObjectToChannel(std::u16string ChannelName, const TObject* Msg);
  // Response is an out slot supplied by the caller. Whatever is stored there passes to the
  // caller's ownership, separately from the bool result.
  bool NotifyCallback(std::u16string ChannelName, std::u16string ClientId,
                      std::u16string CallbackId, const TJSONValue* Msg,
                      std::unique_ptr<TJSONValue>* Response);
  bool NotifyObject(std::u16string ChannelName, std::u16string ClientId, std::u16string CallbackId,
                    const TObject* Msg, std::unique_ptr<TObject>* Response);

  static const TServerClass& ServerClass();

protected:
  // Takes only the bare method name, because the class part is already held in FClassName. Being
  // noreturn, it lets a method with a result end in this call without a return statement; in
  // exchange it must leave by exception, since returning normally would be undefined behaviour.
  [[noreturn]] void NotSupported(const char* methodName) const;
  const TDSServerTables& Tables() const { return FTables; }

private:
  // As a reference it cannot be reseated, so an object stays tied to one host's tables for life
  // and cannot be assigned to.
  const TDSServerTables& FTables;
  std::string FClassName;
};

// Inherits the base constructor, so the class name still comes from the leaf: "DSAdmin" or
// "DSMetadata", not a name for this level.
class TDSAdminBase : public TDSChannelBase {
public:
  using TDSChannelBase::TDSChannelBase;

  // The host's component name.
  std::u16string GetDSServerName();

  static const TServerClass& ServerClass();
};

class DSAdmin : public TDSAdminBase {
public:
  explicit DSAdmin(const TDSServerTables& tables) : TDSAdminBase(tables, "DSAdmin") {}

  // The platform this program was built for, e.g. "linux64".
  std::u16string GetPlatformName();
  bool ClearResources();
  std::unique_ptr<TDBReader> FindPackages();
  std::unique_ptr<TDBReader> FindClasses(std::u16string PackageName, std::u16string ClassPattern);
  std::unique_ptr<TDBReader> FindMethods(std::u16string PackageName, std::u16string ClassPattern,
                                         std::u16string MethodPattern);
  // The reader is a const, non-owning pointer, as in the three declarations that follow, so the
  // rows remain with the caller.
  void CreateServerClasses(const TDBReader* ClassReader);
  void DropServerClasses(const TDBReader* ClassReader);
  void CreateServerMethods(const TDBReader* MethodReader);
  void DropServerMethods(const TDBReader* MethodReader);
  // "ClassTable": PackageName, ClassName, RoleName, LifeCycle; one row per class.
  std::unique_ptr<TDBReader> GetServerClasses();
  // The List and Describe methods hand back JSON values directly, whereas the Get methods around
  // them return a TDBReader that carries columns as well as rows.
  std::unique_ptr<TJSONArray> ListClasses();
  std::unique_ptr<TJSONObject> DescribeClass(std::u16string ClassName);
  std::unique_ptr<TJSONArray> ListMethods(std::u16string ClassName);
  std::unique_ptr<TJSONObject> DescribeMethod(std::u16string ServerMethodName);
  // "MethodTable": MethodAlias, ServerClassName, MethodName, RoleName; one row per method.
  std::unique_ptr<TDBReader> GetServerMethods();
  // "MethodParametersTable", the rows of TDSServer::GetServerMethodParameters.
  std::unique_ptr<TDBReader> GetServerMethodParameters();
  std::unique_ptr<TDBConnection> GetConnection(std::u16string NewConName);
  std::unique_ptr<TDBReader> GetDatabaseConnectionProperties();

  static const TServerClass& ServerClass();
  // What a host that hides its administrative classes keeps of DSAdmin: DescribeMethod,
  // which the test page asks for the parameter types of the forms it shows.
  static const TServerClass& HiddenServerClass();
};

class DSMetadata : public TDSAdminBase {
public:
  explicit DSMetadata(const TDSServerTables& tables) : TDSAdminBase(tables, "DSMetadata") {}

  std::unique_ptr<TDBReader> GetProcedures(std::u16string ProcedureNamePattern,
                                           std::u16string ProcedureType);
  std::unique_ptr<TDBReader> GetProcedureParameters(std::u16string ProcedureNamePattern);
  std::unique_ptr<TDBReader> GetDatabase();

  static const TServerClass& ServerClass();
};

// The platform name GetPlatformName answers.
std::string BuildPlatformName();

} // namespace server
