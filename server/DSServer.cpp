#include "server/DSServer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <span>

#include "hosting/HttpText.h"
#include "server/ChannelManager.h"
#include "server/DSAdmin.h"
#include "server/SessionManager.h"
#include "server/UnicodeText.h"

namespace server {

namespace {

// The registries are never destroyed: hosts owned by cached web modules may be freed
// after static destructors have run.
std::mutex& HostRegistryLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

// Callers hold HostRegistryLock while they use the list. Hosts stand in order of construction,
// which decides which one wins when several share a name.
std::vector<TDSServer*>& HostRegistry() {
  static auto* hosts = new std::vector<TDSServer*>;
  return *hosts;
}

// The class name after its last ".", if it has one.
std::string ShortClassName(const std::string& className) {
  // "Unit1.TFoo" gives "TFoo", and a name without a dot comes back whole.
  const size_t dot = className.rfind('.');
  return dot == std::string::npos ? className : className.substr(dot + 1);
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool IsIdentifierStart(char c) {
  // Bytes from 0x80 up count as letters, so UTF-8 identifiers pass through in one piece. The cast
  // matters because plain char may be signed, which would make those bytes negative.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool IsIdentifierChar(char c) {
  return IsIdentifierStart(c) || (c >= '0' && c <= '9');
}

// Reads the call text as a dotted name: identifiers (double-quoted ones unquoted) and
// dots, blanks skipped, up to the first other token.
std::string ReadDottedName(std::string_view text) {
  std::string name;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (IsBlank(c)) {
      ++i;
    } else if (c == '.') {
      name += '.';
      ++i;
    } else if (c == '"') {
      std::string identifier;
      bool closed = false;
      const size_t after = hosting::AppendUnquoted(text, i + 1, identifier, &closed);
      if (!closed)
        break;
      name += identifier;
      i = after;
    } else if (IsIdentifierStart(c)) {
      while (i < text.size() && IsIdentifierChar(text[i]))
        name += text[i++];
    } else {
      break;
    }
  }
  return name;
}

// A method is callable only if its result and all its parameters have a data type code. Value
// objects are accepted as input parameters alone, not as results. BuildTables leaves other methods
// out without an error, so a call to one reports it as not found.
bool IsExposed(const TMethodDecl& decl) {
  if (decl.Result && (!DataTypeCode(*decl.Result) || IsValueObjectType(*decl.Result)))
    return false;
  for (const auto& param : decl.Params) {
    if (!DataTypeCode(param.Type, param.Mode))
      return false;
    if (IsValueObjectType(param.Type) && param.Mode != TParamMode::In)
      return false;
  }
  return true;
}

TParamEntry ParamEntryOf(const TParamDecl& param) {
  // A value object is marked dcInOut although IsExposed admits it only with mode In.
  // MethodParameters later reports both views of it.
  TDirectionCode direction = dcIn;
  if (param.Mode == TParamMode::Var || IsValueObjectType(param.Type))
    direction = dcInOut;
  else if (param.Mode == TParamMode::Out)
    direction = dcOut;
  return {param.Name,
          param.Type,
          param.Mode,
          direction,
          DataTypeCode(param.Type, param.Mode),
          ReportedTypeName(param.Type.Name)};
}

} // namespace

// ---- Linked components ----

TDSServerComponent::~TDSServerComponent() {
  // Unlinking here keeps the host from holding a pointer to a destroyed component.
  SetServer(nullptr);
}

void TDSServerComponent::SetServer(TDSServer* server) {
  // Without this return, setting the same host again would move the component to the end of the
  // link order, and with it the order of the class tables.
  if (server == FServer)
    return;
  if (FServer)
    FServer->Unlink(*this);
  FServer = server;
  if (FServer)
    FServer->Link(*this);
}

TDSServerClass::TDSServerClass(TSettings settings)
    : TDSServerComponent(settings.Name), FSettings(std::move(settings)) {
  SetServer(FSettings.Server);
}

// ---- Tables ----

TDSServerTables::TDSServerTables(std::string serverName,
                                 std::vector<std::unique_ptr<TClassEntry>> classes)
    : FServerName(std::move(serverName)), FSerial([] {
        static std::atomic<std::uint64_t> next{0};
        return ++next;
      }()),
      FClasses(std::move(classes)) {}

TDSServerTables::~TDSServerTables() {
  // This runs when the last owner lets go, which may be a connection closing long after Stop.
  for (auto& [entry, instance] : FServerInstances) {
    try {
      DisposeInstance(*entry, std::move(instance));
    } catch (...) {
      // A failing disposal must not keep the other instances alive.
    }
  }
}

// The key is the upper-cased short alias, such as TFOO.BAR. Two exposed overloads of one name
// therefore clash, as do equal methods of A.TFoo and B.TFoo, and the exception makes Start fail.
void TDSServerTables::AddMethod(const TClassEntry& entry, const TMethodDecl& decl) {
  auto method = std::make_unique<TMethodEntry>();
  method->Alias = ShortClassName(entry.ClassName) + "." + decl.Name;
  method->SearchKey = UpperCase(method->Alias);
  method->MethodName = decl.Name;
  method->Class = &entry;
  method->Decl = &decl;
  if (FIndex.count(method->SearchKey))
    throw EDSServerError(method->Alias +
                         " method has already been added to the server method list");
  for (const auto& param : decl.Params)
    method->Params.push_back(ParamEntryOf(param));
  // The result goes last. MethodParameters reads it with back(), and Execute passes the values in
  // this same order.
  if (decl.Result)
    method->Params.push_back({"ReturnParameter", *decl.Result, TParamMode::In, dcReturn,
                              DataTypeCode(*decl.Result), ReportedTypeName(decl.Result->Name)});
  // The index holds plain pointers. They stay valid as FMethods grows, because each entry has its
  // own heap allocation.
  FIndex.emplace(method->SearchKey, method.get());
  FMethods.push_back(std::move(method));
}

bool TMethodEntry::Permits(const std::vector<std::string>& userRoles) const {
  return (!Class || !Class->Class || Class->Class->Roles().Permits(userRoles)) &&
         (!Decl || Decl->Roles.Permits(userRoles));
}

bool TMethodEntry::RestrictsRoles() const {
  return (Class && Class->Class && !Class->Class->Roles().Empty()) ||
         (Decl && !Decl->Roles.Empty());
}

const TMethodEntry* TDSServerTables::FindByKey(const std::string& searchKey) const {
  const auto found = FIndex.find(searchKey);
  return found == FIndex.end() ? nullptr : found->second;
}

const TMethodEntry& TDSServerTables::Resolve(std::string_view callText) const {
  // A thread mostly calls the same method again: the text it resolved last in these tables
  // is compared before any text is upper-cased and looked up.
  struct TLast {
    std::uint64_t Tables = 0;
    std::string Text;
    const TMethodEntry* Method = nullptr;
  };
  thread_local TLast last;
  if (last.Tables == FSerial && last.Text == callText)
    return *last.Method;
  thread_local std::string key;
  AssignUpperCase(key, callText);
  if (const TMethodEntry* method = FindByKey(key)) {
    last.Tables = 0; // should the copy below fail
    last.Text.assign(callText);
    last.Method = method;
    last.Tables = FSerial;
    return *method;
  }
  const std::string name = ReadDottedName(callText);
  if (const TMethodEntry* method = FindByKey(UpperCase(name)))
    return *method;
  throw EDSServerError(name + " method not found in the server method list");
}

const TClassEntry* TDSServerTables::FindClass(std::string_view className) const {
  // The comparison uses the full registered class name, not the short one that aliases are built
  // from.
  for (const auto& entry : FClasses)
    if (SameText(entry->ClassName, className))
      return entry.get();
  return nullptr;
}

std::unique_ptr<hosting::TComponent>
TDSServerTables::CreateInstance(const TClassEntry& entry) const {
  std::unique_ptr<hosting::TComponent> instance;
  // The event has the first chance to supply an instance. If it is unset or leaves the pointer
  // null, the class creates its own.
  if (entry.OnCreateInstance)
    entry.OnCreateInstance(*entry.Class, instance);
  if (!instance)
    instance = entry.Class->CreateInstance(*this);
  return instance;
}

void TDSServerTables::DisposeInstance(const TClassEntry& entry,
                                      std::unique_ptr<hosting::TComponent> instance) {
  // The handler sees the instance while it is still alive. The parameter owns it, so it is freed
  // afterwards even if the handler throws.
  if (instance && entry.OnDestroyInstance)
    entry.OnDestroyInstance(*instance);
}

hosting::TComponent& TDSServerTables::ServerInstance(const TClassEntry& entry) const {
  std::lock_guard lock(FInstancesLock);
  // The lock is held through creation, so simultaneous first calls share one instance. If creation
  // throws, the null entry stays and the next call tries again. The lock does not cover method
  // calls, so a server-lifetime class can be entered by several threads at once.
  auto& instance = FServerInstances[&entry];
  if (!instance)
    instance = CreateInstance(entry);
  return *instance;
}

TMethodParametersTable TDSServerTables::MethodParameters() const {
  TMethodParametersTable rows;
  for (const auto& method : FMethods) {
    TMethodParameterRow base;
    base.MethodAlias = method->Alias;
    base.ServerClassName = ShortClassName(method->Class->ClassName);
    base.MethodName = method->MethodName;
    if (method->Decl)
      base.Answers = method->Decl->Answers;
    for (const auto& param : method->Params) {
      if (param.Direction == dcReturn)
        continue;
      TMethodParameterRow row = base;
      row.Name = param.Name;
      row.ParameterTypeName = param.TypeName;
      row.ParameterTypeUnit = param.Type.IsClass() ? param.Type.Unit : std::string();
      const bool valueObject = IsValueObjectType(param.Type);
      row.ParameterDirection = valueObject ? dcIn : param.Direction;
      row.DBType = param.DataType;
      row.DBParameterDirection = valueObject ? dcInOut : param.Direction;
      rows.push_back(std::move(row));
    }
    TMethodParameterRow result = base;
    result.ParameterDirection = dcReturn;
    result.DBParameterDirection = dcReturn;
    if (method->HasResult()) {
      const TParamEntry& ret = method->Params.back();
      result.ParameterTypeName = ret.TypeName;
      result.ParameterTypeUnit = ret.Type.IsClass() ? ret.Type.Unit : std::string();
      result.DBType = ret.DataType;
    }
    rows.push_back(std::move(result));
  }
  return rows;
}

// ---- Host ----

TDSServer::TDSServer() : TDSServer(TSettings{}) {}

TDSServer::TDSServer(TSettings settings)
    : hosting::TComponent(settings.Name), FSettings(std::move(settings)) {
  std::lock_guard lock(HostRegistryLock());
  HostRegistry().push_back(this);
}

TDSServer::~TDSServer() {
  {
    // The host leaves the registry before anything is torn down, so Open and FindServer, which
    // search under this lock, cannot reach a half-destroyed host.
    std::lock_guard lock(HostRegistryLock());
    auto& hosts = HostRegistry();
    hosts.erase(std::find(hosts.begin(), hosts.end(), this));
  }
  Stop();
  // The field is cleared directly because SetServer would erase from FLinked during this loop.
  // Components that outlive the host then see null and do not call Unlink on it.
  for (TDSServerComponent* component : FLinked)
    component->FServer = nullptr;
}

void TDSServer::Loaded() {
  if (FSettings.AutoStart)
    Start();
}

bool TDSServer::Started() const {
  std::lock_guard lock(FTablesLock);
  return FTables != nullptr;
}

std::shared_ptr<const TDSServerTables> TDSServer::Tables() const {
  std::lock_guard lock(FTablesLock);
  return FTables;
}

void TDSServer::Start() {
  if (Started())
    return;
  for (TDSServerComponent* component : FLinked)
    component->ServerStarting();
  std::shared_ptr<const TDSServerTables> tables = BuildTables();
  TChannelManager::Instance().SetQueueSize(
      static_cast<size_t>(std::max(1, FSettings.ChannelQueueSize)));
  driver_registry::Register(Name());
  std::lock_guard lock(FTablesLock);
  FTables = std::move(tables);
}

void TDSServer::Stop() {
  std::shared_ptr<const TDSServerTables> tables;
  {
    std::lock_guard lock(FTablesLock);
    if (!FTables)
      return;
    // Moving the pointer out leaves FTables null, so new callers see a stopped host at once. The
    // tables are released outside the lock because that may run OnDestroyInstance handlers, which
    // could ask this host for its state.
    tables = std::move(FTables);
  }
  driver_registry::Unregister(Name());
  // Server-lifetime instances go with the tables, once no running call holds them.
  tables.reset();
}

std::shared_ptr<const TDSServerTables> TDSServer::BuildTables() {
  std::vector<std::unique_ptr<TClassEntry>> classes;
  std::vector<const TServerClass*> builtIns{&DSAdmin::ServerClass(), &DSMetadata::ServerClass()};
  if (FSettings.HideDSAdmin)
    builtIns = {&DSAdmin::HiddenServerClass()};
  for (const TServerClass* builtIn : builtIns) {
    auto entry = std::make_unique<TClassEntry>();
    entry->ClassName = builtIn->ClassName();
    entry->UnitName = builtIn->UnitName();
    entry->LifeCycle = std::string(lifecycle::Session);
    entry->IsAdminClass = true;
    entry->Class = builtIn;
    classes.push_back(std::move(entry));
  }
  for (TDSServerComponent* component : FLinked) {
    auto* registration = dynamic_cast<TDSServerClass*>(component);
    if (!registration)
      continue;
    const TServerClass* serverClass = nullptr;
    if (registration->Settings().OnGetClass)
      registration->Settings().OnGetClass(*registration, serverClass);
    if (!serverClass)
      throw EDSServerError("OnGetClass event not set or it did not provide a class reference");
    auto entry = std::make_unique<TClassEntry>();
    entry->ClassName = serverClass->ClassName();
    entry->UnitName = serverClass->UnitName();
    entry->LifeCycle = registration->LifeCycle();
    entry->Class = serverClass;
    entry->Registration = registration;
    entry->OnCreateInstance = registration->Settings().OnCreateInstance;
    entry->OnDestroyInstance = registration->Settings().OnDestroyInstance;
    entry->OnPrepare = registration->Settings().OnPrepare;
    classes.push_back(std::move(entry));
  }
  auto tables = std::make_shared<TDSServerTables>(Name(), std::move(classes));
  for (const auto& entry : tables->Classes())
    for (const TMethodDecl* decl : entry->Class->Methods())
      if (IsExposed(*decl))
        tables->AddMethod(*entry, *decl);
  return tables;
}

TMethodParametersTable TDSServer::GetServerMethodParameters() const {
  const auto tables = Tables();
  return tables ? tables->MethodParameters() : TMethodParametersTable{};
}

TDSServer* TDSServer::FindServer(std::string_view name) {
  std::lock_guard lock(HostRegistryLock());
  // Unlike Open, this returns the first host of that name whether it runs or not. The caller does
  // not own it, and the lock covers only the search.
  for (TDSServer* host : HostRegistry())
    if (host->Name() == name)
      return host;
  return nullptr;
}

void TDSServer::Link(TDSServerComponent& component) {
  FLinked.push_back(&component);
}

void TDSServer::Unlink(TDSServerComponent& component) {
  FLinked.erase(std::remove(FLinked.begin(), FLinked.end(), &component), FLinked.end());
}

// ---- Driver registry ----

namespace driver_registry {
namespace {
// Like the host registry, this is never destroyed, since a host's destructor reaches Unregister
// through Stop.
std::mutex& Lock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::vector<std::string>& Names() {
  static auto* names = new std::vector<std::string>;
  return *names;
}
} // namespace

void Register(const std::string& name) {
  std::lock_guard lock(Lock());
  if (std::find(Names().begin(), Names().end(), name) == Names().end())
    Names().push_back(name);
}

void Unregister(const std::string& name) {
  std::lock_guard lock(Lock());
  std::erase(Names(), name);
}

bool IsRegistered(const std::string& name) {
  std::lock_guard lock(Lock());
  return std::find(Names().begin(), Names().end(), name) != Names().end();
}
} // namespace driver_registry

// ---- Calls ----

TDSServerCommand::TDSServerCommand(std::string callText, const TMethodEntry& method,
                                   const TDSServerTables& tables, hosting::TComponent* instance)
    : FCallText(std::move(callText)), FMethod(&method), FTables(&tables), FInstance(instance) {
  // There is one value per parameter entry, in the same order. The method, tables and any instance
  // are borrowed, so a command must not outlive the connection that prepared it.
  FParams.reserve(method.Params.size());
  for (const auto& param : method.Params)
    FParams.emplace_back(param);
}

void TDSServerCommand::Execute() {
  // Most methods have a few parameters: their values are listed on the stack.
  constexpr size_t Few = 16;
  TDBValue* few[Few];
  std::vector<TDBValue*> many(FParams.size() > Few ? FParams.size() : 0);
  TDBValue** listed = many.empty() ? few : many.data();
  for (size_t i = 0; i < FParams.size(); ++i) {
    TDSParam& param = FParams[i];
    if (param.Direction() == dcOut || param.Direction() == dcReturn)
      param.Value().Clear();
    listed[i] = &param.Value();
  }
  const std::span<TDBValue* const> values(listed, FParams.size());
  if (FKept) {
    std::lock_guard guard(FKept->Lock);
    FMethod->Decl->Invoke(*FInstance, values);
  } else if (FInstance) {
    FMethod->Decl->Invoke(*FInstance, values);
  } else {
    const TClassEntry& entry = *FMethod->Class;
    std::unique_ptr<hosting::TComponent> instance = FTables->CreateInstance(entry);
    try {
      FMethod->Decl->Invoke(*instance, values);
    } catch (...) {
      TDSServerTables::DisposeInstance(entry, std::move(instance));
      throw;
    }
    TDSServerTables::DisposeInstance(entry, std::move(instance));
  }
  // JSON has no text for these; the call fails rather than answer a made-up number.
  for (const auto& param : FParams) {
    if (!param.IsOutput() || !param.Value().IsNonFinite())
      continue;
    const TDBValue& value = param.Value();
    const double number = value.Double() ? *value.Double() : double{*value.Single()};
    const char* text = std::isnan(number) ? "NaN" : number > 0 ? "Infinity" : "-Infinity";
    throw EDSServerError(FCallText + ": " + param.Name() + " is " + text +
                         ", which is not a JSON number");
  }
}

std::unique_ptr<TDSServerConnection> TDSServerConnection::Open(std::string_view serverName) {
  return std::make_unique<TDSServerConnection>(RunningTables(serverName));
}

std::shared_ptr<const TDSServerTables>
TDSServerConnection::RunningTables(std::string_view serverName) {
  std::shared_ptr<const TDSServerTables> tables;
  bool found = false;
  {
    // The earliest host of that name that runs: one whose module is still being
    // built is registered before it starts, and must not hide the running ones.
    std::lock_guard lock(HostRegistryLock());
    for (TDSServer* host : HostRegistry()) {
      if (host->Name() != serverName)
        continue;
      found = true;
      tables = host->Tables();
      if (tables)
        break;
    }
  }
  if (!found)
    throw EDSServerError("Server " + std::string(serverName) + " not found");
  if (!tables)
    throw EDSServerError("Server " + std::string(serverName) + " is not started");
  return tables;
}

TDSServerConnection::TDSServerConnection(const TDSServer& server)
    : TDSServerConnection(server.Tables()) {}

TDSServerConnection::TDSServerConnection(std::shared_ptr<const TDSServerTables> tables)
    : FTables(std::move(tables)) {
  if (!FTables)
    throw EDSServerError("Server is not started");
}

TDSServerConnection::~TDSServerConnection() {
  try {
    Close();
  } catch (...) {
  }
}

void TDSServerConnection::Close() {
  while (!FInstances.empty()) {
    // Instances go in reverse order of creation. Each leaves the list before its handler runs, so
    // after an exception a second Close continues with the rest. The destructor swallows such
    // exceptions; a direct call lets them out.
    auto [entry, instance] = std::move(FInstances.back());
    FInstances.pop_back();
    TDSServerTables::DisposeInstance(*entry, std::move(instance));
  }
}

hosting::TComponent& TDSServerConnection::SessionInstance(const TClassEntry& entry) {
  // An instance is created at the first call to its class and reused until Close. No lock is
  // taken, so one connection must not prepare calls on two threads at once.
  for (auto& [owner, instance] : FInstances)
    if (owner == &entry)
      return *instance;
  FInstances.emplace_back(&entry, FTables->CreateInstance(entry));
  return *FInstances.back().second;
}

std::unique_ptr<TDSServerCommand> TDSServerConnection::Prepare(std::string_view callText) {
  return Prepare(std::string(callText));
}

std::unique_ptr<TDSServerCommand> TDSServerConnection::Prepare(std::string&& callText) {
  const TMethodEntry& method = FTables->Resolve(callText);
  const TClassEntry& entry = *method.Class;
  hosting::TComponent* instance = nullptr;
  std::shared_ptr<TDSServerCommand::TKeptInstance> kept;
  const bool perClient = entry.LifeCycle == lifecycle::ClientSession;
  const std::shared_ptr<TDSSession>* clientSession =
      perClient ? &TDSSessionManager::GetThreadSession() : nullptr;
  if (clientSession && *clientSession) {
    // Keyed by host and class: every module instance's host of that name shares it.
    const std::string key = "\x01instance:" + FTables->ServerName() + "." + entry.ClassName;
    kept = std::static_pointer_cast<TDSServerCommand::TKeptInstance>(
        (*clientSession)->KeptObject(key, [&] {
          auto made = std::make_shared<TDSServerCommand::TKeptInstance>();
          made->Instance = FTables->CreateInstance(entry);
          made->OnDestroyInstance = entry.OnDestroyInstance;
          return made;
        }));
    instance = kept->Instance.get();
  } else if (entry.LifeCycle == lifecycle::Session || perClient)
    instance = &SessionInstance(entry);
  else if (entry.LifeCycle == lifecycle::Server || entry.LifeCycle.empty())
    instance = &FTables->ServerInstance(entry);
  else if (entry.LifeCycle != lifecycle::Invocation)
    throw EDSServerError("Unknown LifeCycle:  " + entry.LifeCycle);
  if (entry.OnPrepare)
    entry.OnPrepare(method);
  auto command =
      std::make_unique<TDSServerCommand>(std::move(callText), method, *FTables, instance);
  if (kept)
    command->Keep(std::move(kept));
  return command;
}

TDSServerCommand::TKeptInstance::~TKeptInstance() {
  if (Instance && OnDestroyInstance)
    OnDestroyInstance(*Instance);
}

} // namespace server
