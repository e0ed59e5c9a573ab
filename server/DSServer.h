#pragma once
// The server-method host: TDSServer makes server classes callable by name, class
// registrations (TDSServerClass) hand it the program's classes, and server
// connections prepare and execute calls.
//
// A call, as the REST dispatcher makes it:
//
//   auto connection = TDSServerConnection::Open("DSServer1");
//   auto command = connection->Prepare("TServerMethods1.ReverseString");
//   for (TDSParam& p : command->Parameters())       // declared ones, then "ReturnParameter"
//     if (p.IsInput()) p.SetJSON(nextArgument);      // conversion rules of AssignJSON
//   command->Execute();
//   for (const TDSParam& p : command->Parameters())
//     if (p.IsOutput()) reply.Add(p.GetJSON());
//   connection->Close();                             // or let it go out of scope
//
// Start builds immutable tables; connections share them, so a host may stop or be
// destroyed while calls that were opened before still run to their end.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hosting/Component.h"
#include "server/DBValue.h"
#include "server/MethodParametersTable.h"
#include "server/ServerClass.h"

namespace server {

class TDSServer;
class TDSServerClass;
struct TMethodEntry;

namespace lifecycle {
inline constexpr std::string_view Session = "Session";
inline constexpr std::string_view Server = "Server";
inline constexpr std::string_view Invocation = "Invocation";
// One instance per REST client session, kept until the session ends; its calls run one at
// a time. Outside a REST call (no current session) it behaves as "Session".
inline constexpr std::string_view ClientSession = "ClientSession";
} // namespace lifecycle

// A component whose Server setting links it to a host: transports and class
// registrations. Linking appends it to the host's linked components; destroying either
// side undoes the link.
class TDSServerComponent : public hosting::TComponent {
public:
  using hosting::TComponent::TComponent;
  ~TDSServerComponent() override;

  TDSServer* Server() const { return FServer; }
  void SetServer(TDSServer* server);

protected:
  friend class TDSServer;
  // Called in link order when the host starts; transports prepare themselves here.
  virtual void ServerStarting() {}

private:
  TDSServer* FServer = nullptr;
};

// Events of a class registration.
using TGetClassEvent =
    std::function<void(TDSServerClass& sender, const TServerClass*& persistentClass)>;
// May supply the instance; when it leaves instance empty the class is constructed.
using TCreateInstanceEvent = std::function<void(const TServerClass& serverClass,
                                                std::unique_ptr<hosting::TComponent>& instance)>;
// Called with an instance before it is freed.
using TDestroyInstanceEvent = std::function<void(hosting::TComponent& instance)>;
using TPrepareEvent = std::function<void(const TMethodEntry& method)>;

class TDSServerClass : public TDSServerComponent {
public:
  struct TSettings {
    std::string Name{};
    TDSServer* Server = nullptr;
    std::string LifeCycle = std::string(lifecycle::Session);
    TGetClassEvent OnGetClass{};
    TCreateInstanceEvent OnCreateInstance{};
    TDestroyInstanceEvent OnDestroyInstance{};
    TPrepareEvent OnPrepare{};
  };

  explicit TDSServerClass(TSettings settings);

  const std::string& LifeCycle() const { return FSettings.LifeCycle; }
  const TSettings& Settings() const { return FSettings; }
  // Events may be assigned after construction, before the host starts.
  TSettings& Settings() { return FSettings; }

private:
  TSettings FSettings;
};

struct TClassEntry {
  std::string ClassName;
  std::string UnitName;
  std::string LifeCycle;
  bool IsAdminClass = false;
  const TServerClass* Class = nullptr;
  const TDSServerClass* Registration = nullptr; // none for built-in classes; may be gone
  // The registration's events as they were when the host started.
  TCreateInstanceEvent OnCreateInstance;
  TDestroyInstanceEvent OnDestroyInstance;
  TPrepareEvent OnPrepare;
};

struct TParamEntry {
  std::string Name;                 // "ReturnParameter" for the result
  TTypeInfo Type;                   // empty name for the result of a method without one
  TParamMode Mode = TParamMode::In; // as declared
  TDirectionCode Direction = dcIn;  // 1 in, 2 out, 3 in/out, 4 result
  std::optional<int> DataType;      // data type code
  std::string TypeName;             // the reported type name
};

struct TMethodEntry {
  std::string Alias;     // "TServerMethods1.EchoString"
  std::string SearchKey; // alias in upper case
  std::string MethodName;
  const TClassEntry* Class = nullptr;
  const TMethodDecl* Decl = nullptr;
  std::vector<TParamEntry> Params; // declared ones, then "ReturnParameter" when there is a result
  bool HasResult() const { return Decl && Decl->Result.has_value(); }
  // Whether a session with these roles may call the method: the class's rule and the
  // method's both permit it.
  bool Permits(const std::vector<std::string>& userRoles) const;
  // Whether any role rule applies: without one every caller is permitted.
  bool RestrictsRoles() const;
};

// The tables a started host built: classes, methods and the server-lifetime instances.
// Read-only once built, apart from the instance table, which has its own lock.
class TDSServerTables {
public:
  TDSServerTables(std::string serverName, std::vector<std::unique_ptr<TClassEntry>> classes);
  ~TDSServerTables(); // disposes of the server-lifetime instances

  const std::string& ServerName() const { return FServerName; }
  const std::vector<std::unique_ptr<TClassEntry>>& Classes() const { return FClasses; }
  // Table order: classes in order, each with its own methods, then its bases'.
  const std::vector<std::unique_ptr<TMethodEntry>>& Methods() const { return FMethods; }

  // Upper-cases the call text and looks it up; failing that, reads it again as a dotted
  // name. Raises "%s method not found in the server method list".
  const TMethodEntry& Resolve(std::string_view callText) const;
  // Exact search-key lookup; nullptr when absent.
  const TMethodEntry* FindByKey(const std::string& searchKey) const;
  // The class of that name, letters compared without regard to case; nullptr when absent.
  const TClassEntry* FindClass(std::string_view className) const;

  // The one instance of a "Server" class, created on first use.
  hosting::TComponent& ServerInstance(const TClassEntry& entry) const;

  TMethodParametersTable MethodParameters() const;

  // Instance creation and disposal with the registration's events.
  std::unique_ptr<hosting::TComponent> CreateInstance(const TClassEntry& entry) const;
  static void DisposeInstance(const TClassEntry& entry,
                              std::unique_ptr<hosting::TComponent> instance);

private:
  friend class TDSServer;
  void AddMethod(const TClassEntry& entry, const TMethodDecl& decl);

  std::string FServerName;
  // Tells these tables from any others, later ones at the same address included.
  const std::uint64_t FSerial;
  std::vector<std::unique_ptr<TClassEntry>> FClasses;
  std::vector<std::unique_ptr<TMethodEntry>> FMethods;
  std::unordered_map<std::string, const TMethodEntry*> FIndex;
  mutable std::mutex FInstancesLock;
  mutable std::map<const TClassEntry*, std::unique_ptr<hosting::TComponent>> FServerInstances;
};

class TDSServer : public hosting::TComponent {
public:
  struct TSettings {
    std::string Name = "DSServer1";
    bool AutoStart = true;
    // The administrative classes are neither callable nor described, apart from
    // DSAdmin.DescribeMethod, from which the test page learns the parameter types.
    bool HideDSAdmin = false;
    int ChannelQueueSize = 100;
  };

  // Enters the host registry.
  TDSServer();
  explicit TDSServer(TSettings settings);
  // Stops, leaves the registry and clears the Server link of every linked component.
  ~TDSServer() override;

  const TSettings& Settings() const { return FSettings; }
  // Starts when AutoStart is set.
  void Loaded() override;

  // Builds the tables and registers the name with the driver registry. Starting a
  // started host does nothing. On failure nothing is kept and the host stays stopped.
  void Start();
  void Stop();
  bool Started() const;

  const std::vector<TDSServerComponent*>& LinkedComponents() const { return FLinked; }
  // The current tables; nullptr while stopped.
  std::shared_ptr<const TDSServerTables> Tables() const;

  // One row per parameter and one per result of every exposed method, classes in order
  // (DSAdmin, DSMetadata, then registrations in link order); empty while stopped.
  TMethodParametersTable GetServerMethodParameters() const;

  // The first host in the registry with exactly that name, or nullptr. The pointer is
  // only as good as the caller's knowledge that the host lives; TDSServerConnection::Open
  // is the safe way to reach a host from another thread.
  static TDSServer* FindServer(std::string_view name);

private:
  friend class TDSServerComponent;
  friend class TDSServerConnection;
  void Link(TDSServerComponent& component);
  void Unlink(TDSServerComponent& component);
  std::shared_ptr<const TDSServerTables> BuildTables();

  TSettings FSettings;
  std::vector<TDSServerComponent*> FLinked;
  mutable std::mutex FTablesLock;
  std::shared_ptr<const TDSServerTables> FTables;
};

// Names under which hosts can be reached. Registering a present name changes nothing;
// unregistering removes the name whoever registered it.
namespace driver_registry {
void Register(const std::string& name);
void Unregister(const std::string& name);
bool IsRegistered(const std::string& name);
} // namespace driver_registry

class TDSServerConnection;

// One parameter of a prepared call with its value.
class TDSParam {
public:
  explicit TDSParam(const TParamEntry& entry) : FEntry(&entry) {}

  const TParamEntry& Entry() const { return *FEntry; }
  const std::string& Name() const { return FEntry->Name; }
  TDirectionCode Direction() const { return FEntry->Direction; }
  std::optional<int> DataType() const { return FEntry->DataType; }
  const std::string& TypeName() const { return FEntry->TypeName; }
  // Takes an argument: in and in/out parameters.
  bool IsInput() const { return Direction() == dcIn || Direction() == dcInOut; }
  // Gives a value back: out, in/out and result parameters.
  bool IsOutput() const { return Direction() != dcIn; }

  TDBValue& Value() { return FValue; }
  const TDBValue& Value() const { return FValue; }
  bool IsNull() const { return FValue.IsNull(); }
  // Binds a JSON argument (nullptr for none) by the conversion rules of AssignJSON.
  void SetJSON(const TJSONValue* value) { AssignJSON(FValue, FEntry->Type, value); }
  std::unique_ptr<TJSONValue> GetJSON() const { return ToJSONValue(FValue); }

private:
  const TParamEntry* FEntry;
  TDBValue FValue;
};

// A prepared call: the method, its instance and a fresh parameter list. It must not
// outlive the connection that prepared it.
class TDSServerCommand {
public:
  TDSServerCommand(std::string callText, const TMethodEntry& method, const TDSServerTables& tables,
                   hosting::TComponent* instance);

  const std::string& CallText() const { return FCallText; }
  const TMethodEntry& Method() const { return *FMethod; }
  // Declared parameters in order, then "ReturnParameter" when the method has a result.
  std::vector<TDSParam>& Parameters() { return FParams; }
  const std::vector<TDSParam>& Parameters() const { return FParams; }

  // Clears the out parameters, calls the method with the in and in/out values and
  // stores the results. The method's exceptions reach the caller.
  void Execute();

  // An instance kept by a client session: the command keeps it alive and runs the method
  // under its lock, so calls of one session never run on it at once.
  struct TKeptInstance {
    std::mutex Lock;
    std::unique_ptr<hosting::TComponent> Instance;
    TDestroyInstanceEvent OnDestroyInstance;
    ~TKeptInstance();
  };
  void Keep(std::shared_ptr<TKeptInstance> kept) { FKept = std::move(kept); }

private:
  std::string FCallText;
  const TMethodEntry* FMethod;
  const TDSServerTables* FTables;
  hosting::TComponent* FInstance; // nullptr for "Invocation": one per execution
  std::shared_ptr<TKeptInstance> FKept;
  std::vector<TDSParam> FParams;
};

// The unit through which calls are prepared and executed; owns the instances of
// "Session" classes. One thread at a time.
class TDSServerConnection {
public:
  // Opens on the first host named serverName (letter case counts). Raises
  // "Server %s not found" or "Server %s is not started".
  static std::unique_ptr<TDSServerConnection> Open(std::string_view serverName);
  // The tables of that host, with the same errors: a connection made of them is Open's.
  static std::shared_ptr<const TDSServerTables> RunningTables(std::string_view serverName);
  // Opens on a given started host.
  explicit TDSServerConnection(const TDSServer& server);
  explicit TDSServerConnection(std::shared_ptr<const TDSServerTables> tables);
  ~TDSServerConnection();
  TDSServerConnection(const TDSServerConnection&) = delete;
  TDSServerConnection& operator=(const TDSServerConnection&) = delete;

  // Resolves the call text and picks the instance by the class's life cycle. Raises the
  // resolution error or "Unknown LifeCycle:  %s".
  std::unique_ptr<TDSServerCommand> Prepare(std::string_view callText);
  std::unique_ptr<TDSServerCommand> Prepare(const char* callText) {
    return Prepare(std::string_view(callText));
  }
  // The same; the command keeps the text without a copy.
  std::unique_ptr<TDSServerCommand> Prepare(std::string&& callText);
  // Disposes of the "Session" instances; the connection stays usable.
  void Close();

  const TDSServerTables& Tables() const { return *FTables; }

private:
  hosting::TComponent& SessionInstance(const TClassEntry& entry);

  std::shared_ptr<const TDSServerTables> FTables;
  std::vector<std::pair<const TClassEntry*, std::unique_ptr<hosting::TComponent>>> FInstances;
};

} // namespace server
